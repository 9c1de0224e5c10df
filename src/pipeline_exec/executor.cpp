// The pipeline executor over the step tasks, the error log and the destination writers.
#include "pipeline_exec/executor.hpp"

#include "pg/report.hpp"
#include "pipeline/tables.hpp"
#include "pipeline_exec/error_log.hpp"
#include "pipeline_exec/tasks/tasks.hpp"
#include "pipeline_exec/writers.hpp"

#include <format>
#include <stdexcept>

extern "C" {
#include "postgres.h"
#include "utils/elog.h"
}

namespace ovra {

namespace {

// Writes an envelope to a destination: texts and bytes item by item, vectors in one call. The
// first failure ends the write.
std::expected<void, OVRAError> write_envelope(const PipelineDestination& destination, const Envelope& envelope,
                                              std::int32_t pipeline_id, std::int16_t step,
                                              std::int32_t row_pipeline_id) {
  return std::visit(
      [&](const auto& list) -> std::expected<void, OVRAError> {
        using L = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<L, VectorItems>) {
          return upsert_embeddings(destination, pipeline_id, step, list.items, row_pipeline_id);
        } else {
          for (const auto& [id, payload] : list.items) {
            auto written = std::is_same_v<L, TextItems> ? upsert_destination_value_text(destination, id, payload)
                                                        : upsert_destination_value_bytes(destination, id, payload);
            if (!written) return written;
          }
          return {};
        }
      },
      envelope.variant());
}

}  // namespace

std::expected<bool, OVRAError> PipelineExecutor::run_and_persist(const Envelope& input) const {
  auto steps = Pipeline::get_steps(pipeline_.name);
  if (!steps) return std::unexpected(std::move(steps).error());
  return run_and_persist(input, *steps);
}

std::expected<bool, OVRAError> PipelineExecutor::run_and_persist(const Envelope& input,
                                                                 std::span<const PipelineStep> steps) const {
  if (steps.empty()) return std::unexpected(OVRAError(error::NoSteps{pipeline_.name}));
  auto table = error_log_table(pipeline_);
  if (!table)
    return std::unexpected(OVRAError(error::InvalidConfig{std::format(
        "Pipeline '{}' has an Empty source type with no schema. Only Table and Volume sources can be executed "
        "through PipelineExecutor.",
        pipeline_.name)}));
  const PipelineStep& last = steps.back();
  return run_steps(input, steps, *table, last.pipeline_id, last.step_order);
}

std::expected<bool, OVRAError> PipelineExecutor::run_steps(const Envelope& input, std::span<const PipelineStep> steps,
                                                           const std::string& error_log_table,
                                                           std::int32_t last_pipeline_id,
                                                           std::int16_t last_step) const {
  if (steps.empty()) {
    if (auto written = write_envelope(pipeline_.destination, input, last_pipeline_id, last_step, pipeline_.id);
        !written)
      return std::unexpected(std::move(written).error());
    return true;
  }

  const PipelineStep& step = steps.front();
  auto task = make_step_task(step.config);
  // The pipelines of semantic knowledge bases run through their own runnable.
  if (!task) throw std::logic_error("SemanticKB step should not be executed through pipeline executor");
  PipelineStepTaskErrorLogger logger(error_log_table, step.step_order, step.config.operation());

  auto output = task->run(input, logger);
  if (!output) logger.log_pipeline_error(output.error());
  if (auto persisted = logger.batch_persist_errors(); !persisted) return std::unexpected(std::move(persisted).error());

  std::size_t blocking = 0;
  for (const auto& e : logger.errors())
    if (is_pipeline_level(e.category)) ++blocking;
  if (blocking > 0) {
    pg::report(WARNING, ERRCODE_WARNING,
               std::format("Pipeline step #{} encountered {} pipeline-blocking error(s). See error log table for "
                           "details.",
                           step.step_order, blocking));
    return false;
  }
  if (!logger.errors().empty())
    pg::report(WARNING, ERRCODE_WARNING,
               std::format("Pipeline step #{} encountered {} record-level error(s), continuing with {} successful "
                           "item(s). See error log table for details.",
                           step.step_order, logger.errors().size(), output ? output->size() : 0));
  if (!output) return std::unexpected(std::move(output).error());

  if (step.intermediate_destination) {
    if (auto written =
            write_envelope(*step.intermediate_destination, *output, step.pipeline_id, step.step_order, pipeline_.id);
        !written)
      return std::unexpected(std::move(written).error());
  }
  if (auto deleted = delete_error_log_entries_for_envelope(pipeline_, step.step_order, *output); !deleted)
    return std::unexpected(std::move(deleted).error());
  if (logger.errors().empty()) {
    if (auto deleted = delete_pipeline_level_error_log_entries(pipeline_, step.step_order); !deleted)
      return std::unexpected(std::move(deleted).error());
  }

  auto rest = steps.subspan(1);
  if (output->size() <= pipeline_.batch_size || rest.empty())
    return run_steps(*output, rest, error_log_table, last_pipeline_id, last_step);
  EnvelopeBatchIter batches(std::move(*output), pipeline_.batch_size);
  while (auto batch = batches.next()) {
    auto done = run_steps(*batch, rest, error_log_table, last_pipeline_id, last_step);
    if (!done || !*done) return done;
  }
  return true;
}

}  // namespace ovra
