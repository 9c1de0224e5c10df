// The pipeline worker's units of work: each call is the whole of one worker transaction, and each
// returns the error value of the call that failed, unchanged.
#pragma once

#include "pipeline/pipeline.hpp"
#include "pipeline_exec/runnable.hpp"
#include "volumes/access.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace ovra::bgworker {

// The step of `step_order` of pipeline `pipeline_id`; "No steps found for pipeline with ID {} and
// step_order = {}" when there is none.
std::expected<PipelineStep, OVRAError> load_first_pipeline_step(std::int32_t pipeline_id, std::int16_t step_order);

// A SemanticKBRunnable when `first` is a SemanticKB step, else a PipelineRunnable over the
// pipeline's first and last steps read afresh by its name. The runnable refers to `pipeline`,
// which must outlive it.
std::expected<std::unique_ptr<Runnable>, OVRAError> build_runnable(const Pipeline& pipeline, const PipelineStep& first);

// A listing of the whole volume of `source`.
std::expected<volumes::VolumeListIterator, OVRAError> create_volume_iterator(const PipelineSource& source);

// One batch. Its server errors other than a cancel, a shutdown or a failure of the server itself
// come back as the batch's error value, its writes rolled back: a pipeline whose owner lost a right
// warns at every pass instead of ending its worker again and again.
std::expected<BatchStatus, OVRAError> run_one_batch(Runnable& runnable, std::optional<volumes::ListBatch> batch);

// The end of a completed pass: `finalize`, then the run id's advance, in the caller's transaction;
// an error of `finalize` leaves the run id alone.
std::expected<void, OVRAError> finalize_pass(Runnable& runnable, const Pipeline& pipeline);

}  // namespace ovra::bgworker
