// The loading of one pipeline definition by id, a unit of work of the dispatcher and of the
// pipeline worker.
#pragma once

#include "pipeline/pipeline.hpp"

#include <cstdint>
#include <expected>

namespace ovra::bgworker {

// Pipeline::get_by_id in a worker transaction of its own, committed whatever it answers.
std::expected<Pipeline, OVRAError> load_pipeline_in_transaction(std::int32_t id);

// Whether a failure to load pipeline `id`, its first step or its runnable means that the pipeline
// or its owner role no longer exists, rather than a failure that may pass.
bool pipeline_is_gone(const OVRAError& failure, std::int32_t id);

}  // namespace ovra::bgworker
