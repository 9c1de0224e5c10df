// The pipeline executor: one batch of source items through every step of a pipeline, each step's
// errors persisted as it ends, its output written to its own destination when it has one, and the
// last step's output to the pipeline's destination. After a run that went through, the rows of the
// batch's sources that the run no longer produced are removed. Backend thread only, in the caller's
// transaction, under the search_path of the pipelines' triggers.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_exec/envelope.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace ovra {

// The search_path of the pipelines' live triggers: the executor resolves every name (models above
// all) under it, whoever calls it, so that a batch run by hand, by a trigger or by a worker embeds
// with the same model; the knowledge-base queries encode under it too, to meet vectors of the model
// that made them.
inline constexpr const char* pipeline_search_path = "pg_catalog, ovra, ovra_internal";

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
  // What one run_and_persist wrote and which sources failed, for the removal of stale parts.
  struct Record;
  std::expected<bool, OVRAError> run_level(const Envelope& input, std::span<const PipelineStep> steps,
                                           const std::string& error_log_table, std::int32_t last_pipeline_id,
                                           std::int16_t last_step, Record* record) const;

  const Pipeline& pipeline_;
};

}  // namespace ovra
