// Run ids: the counter of a pipeline's completed passes in ovra.pipeline_runtime_state, and the
// advisory key that lets one pass of a pipeline run at a time. Backend thread only, SPI in the
// caller's transaction.
#pragma once

#include "error.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace ovra {

// Adds one to the pipeline's run id. A pipeline without a runtime-state row raises the server's
// exception "No pipeline_runtime_state entry found for "<name>"" (not a value).
std::expected<void, OVRAError> increment_run_id(const std::string& pipeline_name);

// The run id of the pass under way; raises the same exception without a row.
std::expected<std::int64_t, OVRAError> get_pipeline_current_run_id(const std::string& pipeline_name);

// The key of the transaction advisory lock that a pass of a pipeline holds, in the two-int4 key
// space of pg_advisory_xact_lock: a fixed class of ovra's and the pipeline id.
struct PipelinePassLockKey {
  std::int32_t class_id;
  std::int32_t pipeline_id;
  bool operator==(const PipelinePassLockKey&) const = default;
};
inline constexpr std::int32_t pipeline_pass_lock_class = 0x6f767270;  // "ovrp"
constexpr PipelinePassLockKey pipeline_pass_lock_key(std::int32_t pipeline_id) {
  return {pipeline_pass_lock_class, pipeline_id};
}

// Takes the pass lock until the transaction ends; waits for a pass under way (a cancel or
// statement_timeout ends the wait as the server's error).
std::expected<void, OVRAError> lock_pipeline_pass(std::int32_t pipeline_id);
// The same without waiting: false when another transaction holds it.
std::expected<bool, OVRAError> try_lock_pipeline_pass(std::int32_t pipeline_id);

}  // namespace ovra
