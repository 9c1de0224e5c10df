// The pipeline error log: collecting a step's errors, writing them in one statement, and deleting
// the rows that successes and vanished sources make stale.
#include "pipeline_exec/error_log.hpp"

#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/saved_plans.hpp"
#include "pg/spi.hpp"
#include "pipeline/tables.hpp"
#include "pipeline_exec/sql_values.hpp"
#include "runtime/host/hooks.hpp"
#include "settings.hpp"

#include <format>
#include <unordered_set>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {

namespace {

using pipeline_exec::text_array;

// SPI reports failure as a negative code, and only that becomes an error. The number of rows
// touched is not looked at, so a delete that matches nothing counts as success.
std::expected<void, OVRAError> spi_status(int rc) {
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

}  // namespace

bool PipelineStepTaskErrorLogger::pipeline_error_warnings_enabled() { return settings::PIPELINE_ERROR_WARNINGS; }

// A null `source_id` selects the wording for an error of the whole step.
void PipelineStepTaskErrorLogger::warn(const std::string* source_id, const std::string& message) const {
  // Read on every use: a SET between two errors of one statement counts for the second.
  if (!pipeline_error_warnings_enabled()) return;
  // A failure while the statement is being cancelled or the worker stopped is the stop's (a model
  // call cut short), and whatever it writes is rolled back with the statement or the batch.
  if (runtime::host::cancel::is_canceled()) return;
  // The source id is cleaned here because it comes straight from the item; both callers have
  // already made `message` storable.
  std::string text =
      source_id ? std::format("ovra pipeline error: source_id={}, step={}, op={}: {}", storable_message(*source_id),
                              step_, to_string(operation_), message)
                : std::format("ovra pipeline error: step={}, op={}: {}", step_, to_string(operation_), message);
  pg::report(WARNING, ERRCODE_WARNING, text);
}

ErrorBlocking PipelineStepTaskErrorLogger::log_item_error(const EnvelopeId& item, const OVRAError& error) {
  pg::require_main_thread();
  ErrorBlocking category = classify_error(error);
  log_item_error_with_category(item, error.message(), category);
  return category;
}

// The category still comes from classify_error, so an error without an item is not automatically a
// blocking one: the executor counts blocking errors by category, not by the missing item.
ErrorBlocking PipelineStepTaskErrorLogger::log_pipeline_error(const OVRAError& error) {
  pg::require_main_thread();
  ErrorBlocking category = classify_error(error);
  std::string message = storable_message(error.message());
  // The warning has to come first, since the next line moves `message` away.
  warn(nullptr, message);
  errors_.push_back({std::move(message), std::nullopt, category});
  return category;
}

// The given category is stored as it is; log_item_error comes through here too, after classifying.
void PipelineStepTaskErrorLogger::log_item_error_with_category(const EnvelopeId& item, std::string_view message,
                                                               ErrorBlocking category) {
  pg::require_main_thread();
  std::string stored = storable_message(message);
  warn(&item.source_id, stored);
  errors_.push_back({std::move(stored), item, category});
}

// Since the collected list is not cleared, a second call would insert the same rows again. The
// executor calls this once per step, then reads errors() to decide whether to go on.
std::expected<void, OVRAError> PipelineStepTaskErrorLogger::batch_persist_errors() const {
  if (errors_.empty()) return {};
  // Parallel arrays: index i of each describes the same error, so every pass of the loop must push
  // to all four. ROWS FROM pads a shorter array with NULLs, and a skipped push would pair values
  // with the wrong error without failing.
  std::vector<std::optional<std::string>> sources, parts, messages, categories;
  sources.reserve(errors_.size());
  parts.reserve(errors_.size());
  messages.reserve(errors_.size());
  categories.reserve(errors_.size());
  for (const auto& e : errors_) {
    if (e.item) {
      sources.emplace_back(e.item->source_id);
      // An item without part ids gets NULL here, just as a step-wide error does; the source id is
      // what tells the two rows apart.
      parts.push_back(part_ids_text(e.item->part_ids));
    } else {
      sources.emplace_back(std::nullopt);
      parts.emplace_back(std::nullopt);
    }
    messages.emplace_back(e.message);
    categories.emplace_back(std::string(to_string(e.category)));
  }
  // Part ids travel as one text per row, such as "{2,0}", and are cast back in the SELECT. A
  // bigint[][] could not carry them: its rows must have equal length, and unnest would flatten it
  // to single numbers.
  std::string sql = std::format(
      "INSERT INTO {} (source_id, part_ids, pipeline_step, step_operation, error_message, error_category) "
      "SELECT u.source_id, u.part_ids::pg_catalog.int8[], $1, $2::ovra.PipelineStepOperation, u.message, "
      "u.category::ovra.ErrorBlocking "
      "FROM ROWS FROM (pg_catalog.unnest($3::pg_catalog.text[]), pg_catalog.unnest($4::pg_catalog.text[]), "
      "pg_catalog.unnest($5::pg_catalog.text[]), pg_catalog.unnest($6::pg_catalog.text[])) "
      "AS u(source_id, part_ids, message, category)",
      table_);
  pg::Spi spi;
  std::string operation(to_string(operation_));
  const pg::SpiParam params[] = {
      {INT2OID, Int16GetDatum(step_)},
      {TEXTOID, pg::text_datum(operation)},
      {TEXTARRAYOID, text_array(sources)},
      {TEXTARRAYOID, text_array(parts)},
      {TEXTARRAYOID, text_array(messages)},
      {TEXTARRAYOID, text_array(categories)},
  };
  return spi_status(spi.execute(sql.c_str(), params));
}

std::expected<void, OVRAError> delete_error_log_entries_for_envelope(const Pipeline& pipeline, std::int16_t step,
                                                                     const Envelope& envelope) {
  auto table = error_log_table(pipeline);
  if (!table || envelope.empty()) return {};
  // Each (source, part-id text) pair once; the key joins them with a byte no text holds.
  std::unordered_set<std::string> seen;
  std::vector<std::optional<std::string>> sources, parts;
  // Sibling pieces share their ancestors: for parts [2,0] and [2,1] of one source, the NULL and
  // "{2}" pairs come up twice, so four pairs are sent instead of six.
  auto add = [&](const std::string& source, std::optional<std::string> part) {
    std::string key = source;
    key += '\0';
    // The absent part is written as a second zero byte, which no part text can equal, so it gets a
    // key of its own.
    if (part) key += *part; else key += '\0';
    if (!seen.insert(std::move(key)).second) return;
    sources.emplace_back(source);
    parts.push_back(std::move(part));
  };
  for (const EnvelopeId* id : envelope.ids()) {
    add(id->source_id, std::nullopt);
    // Starts at 1 because the empty run was added above as NULL, and includes the full length so
    // that the item's own row goes too. For [2,0] this adds "{2}" and "{2,0}".
    for (std::size_t n = 1; n <= id->part_ids.size(); ++n)
      add(id->source_id, part_ids_text(std::span(id->part_ids).first(n)));
  }
  // NULL part ids need their own test, as NULL = NULL is not true in SQL. Step-wide rows have a
  // NULL source_id, which equals no key, so they stay.
  std::string sql = std::format(
      "DELETE FROM {} AS e USING ROWS FROM (pg_catalog.unnest($2::pg_catalog.text[]), "
      "pg_catalog.unnest($3::pg_catalog.text[])) AS k(source_id, part_ids) "
      "WHERE e.pipeline_step OPERATOR(pg_catalog.=) $1 AND e.source_id OPERATOR(pg_catalog.=) k.source_id "
      "AND ((e.part_ids IS NULL AND k.part_ids IS NULL) "
      "OR e.part_ids OPERATOR(pg_catalog.=) k.part_ids::pg_catalog.int8[])",
      *table);
  pg::Spi spi;
  const pg::SpiParam params[] = {
      {INT2OID, Int16GetDatum(step)},
      {TEXTARRAYOID, text_array(sources)},
      {TEXTARRAYOID, text_array(parts)},
  };
  return spi_status(pg::execute_saved(spi, sql, params));
}

// A NULL source_id is how batch_persist_errors stores an error without an item. The executor calls
// this only after a run of the step that collected no errors at all.
std::expected<void, OVRAError> delete_pipeline_level_error_log_entries(const Pipeline& pipeline, std::int16_t step) {
  auto table = error_log_table(pipeline);
  if (!table) return {};
  std::string sql = std::format("DELETE FROM {} WHERE pipeline_step = $1 AND source_id IS NULL", *table);
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT2OID, Int16GetDatum(step)}};
  return spi_status(pg::execute_saved(spi, sql, params));
}

namespace {

// Rows go whatever their step or part ids. Step-wide rows stay, because a NULL source_id never
// satisfies = ANY.
std::expected<void, OVRAError> delete_for_sources(const Pipeline& pipeline, std::span<const std::string_view> ids) {
  auto table = error_log_table(pipeline);
  if (!table || ids.empty()) return {};
  std::string sql = std::format("DELETE FROM {} WHERE source_id = ANY($1::TEXT[])", *table);
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTARRAYOID, text_array(ids)}};
  return spi_status(pg::execute_saved(spi, sql, params));
}

}  // namespace

std::expected<void, OVRAError> delete_error_log_entries_for_source_ids(const Pipeline& pipeline,
                                                                       std::span<const std::string> source_ids) {
  // The views borrow the caller's strings, which outlive this call, so no id is copied.
  std::vector<std::string_view> views(source_ids.begin(), source_ids.end());
  return delete_for_sources(pipeline, views);
}

std::expected<void, OVRAError> delete_error_log_entries_for_source_ids(const Pipeline& pipeline,
                                                                       std::span<const std::string_view> source_ids) {
  return delete_for_sources(pipeline, source_ids);
}

}  // namespace ovra
