// The pipeline executor: one batch of source items through every step of a pipeline, each step's
// errors persisted as it ends, its output written to its own destination when it has one, and the
// last step's output to the pipeline's destination. Backend thread only, in the caller's transaction.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_exec/envelope.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace ovra {

class PipelineExecutor {
 public:
  explicit PipelineExecutor(const Pipeline& pipeline) : pipeline_(pipeline) {}

  // True when every step ran to its end for every sub-batch and the results were written; false
  // when a step logged a pipeline-level error and the batch stopped there.
  std::expected<bool, OVRAError> run_and_persist(const Envelope& input) const;
  // The same over steps the caller has already read, in step order.
  std::expected<bool, OVRAError> run_and_persist(const Envelope& input, std::span<const PipelineStep> steps) const;

  std::expected<bool, OVRAError> run_steps(const Envelope& input, std::span<const PipelineStep> steps,
                                           const std::string& error_log_table, std::int32_t last_pipeline_id,
                                           std::int16_t last_step) const;

 private:
  const Pipeline& pipeline_;
};

}  // namespace ovra
