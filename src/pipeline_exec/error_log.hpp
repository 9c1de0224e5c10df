// The error log of a pipeline: the collector of one step run's errors, which warns as it collects
// and writes them all in one statement, and the deletions of rows that later successes or vanished
// sources make stale. Backend thread only, inside the caller's transaction.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_common/enums.hpp"
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/error_blocking.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

struct PipelineStepTaskError {
  std::string message;  // already made storable
  std::optional<EnvelopeId> item;  // none for an error of the whole step
  ErrorBlocking category;
};

class PipelineStepTaskErrorLogger {
 public:
  // `error_log_table`: the quoted, schema-qualified error log of the pipeline.
  PipelineStepTaskErrorLogger(std::string error_log_table, std::int16_t step, PipelineStepOperation operation)
      : table_(std::move(error_log_table)), step_(step), operation_(operation) {}

  // Classifies, warns when ovra.pipeline_error_warnings is on, collects; the error stays the caller's.
  ErrorBlocking log_item_error(const EnvelopeId& item, const OVRAError& error);
  ErrorBlocking log_pipeline_error(const OVRAError& error);
  // An item error whose message and category the caller decides.
  void log_item_error_with_category(const EnvelopeId& item, std::string_view message, ErrorBlocking category);

  // Inserts every collected error with one statement; none collected runs none. The list stays.
  std::expected<void, OVRAError> batch_persist_errors() const;

  static bool pipeline_error_warnings_enabled();

  const std::vector<PipelineStepTaskError>& errors() const noexcept { return errors_; }
  std::int16_t step() const noexcept { return step_; }
  PipelineStepOperation operation() const noexcept { return operation_; }

 private:
  void warn(const std::string* source_id, const std::string& message) const;

  std::string table_;
  std::vector<PipelineStepTaskError> errors_;
  std::int16_t step_;
  PipelineStepOperation operation_;
};

// Removes this step's rows of the envelope's items and of every piece they were cut from (the item
// without part ids, then each leading run of its part ids), never those of sibling pieces.
std::expected<void, OVRAError> delete_error_log_entries_for_envelope(const Pipeline& pipeline, std::int16_t step,
                                                                     const Envelope& envelope);
// Removes this step's pipeline-level rows.
std::expected<void, OVRAError> delete_pipeline_level_error_log_entries(const Pipeline& pipeline, std::int16_t step);
// Removes every record-level row of these sources, at any step.
std::expected<void, OVRAError> delete_error_log_entries_for_source_ids(const Pipeline& pipeline,
                                                                       std::span<const std::string> source_ids);
std::expected<void, OVRAError> delete_error_log_entries_for_source_ids(const Pipeline& pipeline,
                                                                       std::span<const std::string_view> source_ids);

}  // namespace ovra
