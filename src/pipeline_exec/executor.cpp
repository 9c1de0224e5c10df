// The pipeline executor over the step tasks, the error log and the destination writers.
#include "pipeline_exec/executor.hpp"

#include "pg/guard.hpp"
#include "pg/report.hpp"
#include "pg/setting_scope.hpp"
#include "pg/spi.hpp"
#include "pipeline/tables.hpp"
#include "pipeline_exec/error_log.hpp"
#include "pipeline_exec/sql_values.hpp"
#include "pipeline_exec/tasks/tasks.hpp"
#include "pipeline_exec/writers.hpp"

#include <format>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

extern "C" {
#include "postgres.h"
#include "catalog/pg_type_d.h"
#include "utils/elog.h"
#include "utils/guc.h"
}

namespace ovra {

// One Table destination of the pipeline (the final one, or a step's intermediate one) and the items
// this run wrote there, as parallel arrays of source ids and part-id texts.
struct WrittenTable {
  PipelineDestinationTable table;
  bool vectors = false;  // a knowledge base's vector table, which other pipelines share
  std::vector<std::string> sources;
  std::vector<std::string> parts;
};

struct PipelineExecutor::Record {
  std::vector<WrittenTable> tables;
  std::unordered_set<std::string> failed_sources;  // logged an item error at some step
  std::map<std::int16_t, std::optional<std::size_t>> dimensions;  // of each KnowledgeBase step's column

  WrittenTable* table_for(const PipelineDestination& destination) {
    const auto* table = std::get_if<PipelineDestinationTable>(&destination);
    if (!table) return nullptr;
    for (auto& t : tables)
      if (t.table.schema == table->schema && t.table.table == table->table) return &t;
    return nullptr;
  }
  void add(const PipelineDestination& destination, bool vectors) {
    const auto* table = std::get_if<PipelineDestinationTable>(&destination);
    if (!table || table_for(destination)) return;
    tables.push_back(WrittenTable{*table, vectors, {}, {}});
  }
};

namespace {

// The rows' part-id array as text, "{}" for none (value tables keep the empty array).
std::string part_ids_literal(const std::vector<std::int64_t>& part_ids) {
  std::string text = "{";
  for (std::size_t i = 0; i < part_ids.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(part_ids[i]);
  }
  return text + "}";
}

// Writes an envelope to a destination: texts and bytes item by item, vectors in one call. The
// first failure ends the write. What was written is noted in `written`, when given.
std::expected<void, OVRAError> write_envelope(const PipelineDestination& destination, const Envelope& envelope,
                                              std::int32_t pipeline_id, std::int16_t step,
                                              std::int32_t row_pipeline_id, WrittenTable* written) {
  auto result = std::visit(
      [&](const auto& list) -> std::expected<void, OVRAError> {
        using L = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<L, VectorItems>) {
          return upsert_embeddings(destination, pipeline_id, step, list.items, row_pipeline_id);
        } else {
          for (const auto& [id, payload] : list.items) {
            auto done = std::is_same_v<L, TextItems> ? upsert_destination_value_text(destination, id, payload)
                                                     : upsert_destination_value_bytes(destination, id, payload);
            if (!done) return done;
          }
          return {};
        }
      },
      envelope.variant());
  if (result && written) {
    for (const EnvelopeId* id : envelope.ids()) {
      written->sources.push_back(id->source_id);
      written->parts.push_back(part_ids_literal(id->part_ids));
    }
  }
  return result;
}

// Removes the rows of `sources` in a destination table that the run did not write: one statement,
// the written pairs as two arrays; in a vector table only this pipeline's rows.
std::expected<void, OVRAError> delete_stale_parts(const WrittenTable& table, std::int32_t pipeline_id,
                                                  std::span<const std::string_view> sources) {
  std::string sql = std::format(
      "DELETE FROM {} AS d WHERE d.source_id OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.text[]){} "
      "AND NOT EXISTS (SELECT FROM ROWS FROM (pg_catalog.unnest($2::pg_catalog.text[]), "
      "pg_catalog.unnest($3::pg_catalog.text[])) AS w(source_id, part_ids) "
      "WHERE w.source_id OPERATOR(pg_catalog.=) d.source_id "
      "AND w.part_ids::pg_catalog.int8[] OPERATOR(pg_catalog.=) d.part_ids)",
      pipeline_exec::qualified_name(table.table.schema, table.table.table),
      table.vectors ? " AND d.pipeline_id OPERATOR(pg_catalog.=) $4" : "");
  std::vector<std::string_view> written_sources(table.sources.begin(), table.sources.end());
  std::vector<std::string_view> written_parts(table.parts.begin(), table.parts.end());
  pg::Spi spi;
  const pg::SpiParam params[] = {
      {TEXTARRAYOID, pipeline_exec::text_array(sources)},
      {TEXTARRAYOID, pipeline_exec::text_array(written_sources)},
      {TEXTARRAYOID, pipeline_exec::text_array(written_parts)},
      {INT4OID, Int32GetDatum(pipeline_id)},
  };
  int rc = spi.execute(sql.c_str(), std::span(params, table.vectors ? 4 : 3));
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

}  // namespace

std::expected<bool, OVRAError> PipelineExecutor::run_and_persist(const Envelope& input) const {
  auto steps = Pipeline::get_steps(pipeline_.name);
  if (!steps) return std::unexpected(std::move(steps).error());
  return run_and_persist(input, *steps);
}

std::expected<bool, OVRAError> PipelineExecutor::run_and_persist(const Envelope& input,
                                                                 std::span<const PipelineStep> steps) const {
  pg::SettingScope pinned;
  // The scope puts the caller's path back on every way out.
  pinned.set("search_path", pipeline_search_path);
  if (steps.empty()) return std::unexpected(OVRAError(error::NoSteps{pipeline_.name}));
  auto table = error_log_table(pipeline_);
  if (!table)
    return std::unexpected(OVRAError(error::InvalidConfig{std::format(
        "Pipeline '{}' has an Empty source type with no schema. Only Table and Volume sources can be executed "
        "through PipelineExecutor.",
        pipeline_.name)}));
  const PipelineStep& last = steps.back();

  Record record;
  for (const PipelineStep& step : steps)
    if (step.intermediate_destination)
      record.add(*step.intermediate_destination, step.config.operation() == PipelineStepOperation::KnowledgeBase);
  record.add(pipeline_.destination, last.config.operation() == PipelineStepOperation::KnowledgeBase);

  auto done = run_level(input, steps, *table, last.pipeline_id, last.step_order, &record);
  if (!done || !*done) return done;

  // Parts that a source no longer yields (a text that shrank from five chunks to three) go, unless
  // an item of that source failed this run: then its last good outputs stay.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> sources;
  for (const EnvelopeId* id : input.ids())
    if (!record.failed_sources.contains(id->source_id) && seen.insert(id->source_id).second)
      sources.push_back(id->source_id);
  if (sources.empty()) return true;
  for (const WrittenTable& written : record.tables)
    if (auto deleted = delete_stale_parts(written, pipeline_.id, sources); !deleted)
      return std::unexpected(std::move(deleted).error());
  return true;
}

std::expected<bool, OVRAError> PipelineExecutor::run_steps(const Envelope& input, std::span<const PipelineStep> steps,
                                                           const std::string& error_log_table,
                                                           std::int32_t last_pipeline_id,
                                                           std::int16_t last_step) const {
  return run_level(input, steps, error_log_table, last_pipeline_id, last_step, nullptr);
}

std::expected<bool, OVRAError> PipelineExecutor::run_level(const Envelope& input, std::span<const PipelineStep> steps,
                                                           const std::string& error_log_table,
                                                           std::int32_t last_pipeline_id, std::int16_t last_step,
                                                           Record* record) const {
  if (steps.empty()) {
    if (auto written = write_envelope(pipeline_.destination, input, last_pipeline_id, last_step, pipeline_.id,
                                      record ? record->table_for(pipeline_.destination) : nullptr);
        !written)
      return std::unexpected(std::move(written).error());
    return true;
  }

  const PipelineStep& step = steps.front();
  // A KnowledgeBase step checks each vector against the column it goes to: its own destination, or
  // the pipeline's when it is the last step.
  std::optional<std::size_t> dimension;
  if (step.config.operation() == PipelineStepOperation::KnowledgeBase) {
    if (record && record->dimensions.contains(step.step_order)) {
      dimension = record->dimensions.at(step.step_order);
    } else {
      const PipelineDestination* column_of =
          step.intermediate_destination ? &*step.intermediate_destination
                                        : (steps.size() == 1 ? &pipeline_.destination : nullptr);
      if (column_of) {
        auto d = vector_column_dimension(*column_of);
        if (!d) return std::unexpected(std::move(d).error());
        if (*d && **d > 0) dimension = static_cast<std::size_t>(**d);
      }
      if (record) record->dimensions.emplace(step.step_order, dimension);
    }
  }
  auto task = make_step_task(step.config, dimension);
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
  if (!logger.errors().empty()) {
    pg::report(WARNING, ERRCODE_WARNING,
               std::format("Pipeline step #{} encountered {} record-level error(s), continuing with {} successful "
                           "item(s). See error log table for details.",
                           step.step_order, logger.errors().size(), output ? output->size() : 0));
    if (record)
      for (const auto& e : logger.errors())
        if (e.item) record->failed_sources.insert(e.item->source_id);
  }
  if (!output) return std::unexpected(std::move(output).error());

  if (step.intermediate_destination) {
    if (auto written = write_envelope(*step.intermediate_destination, *output, step.pipeline_id, step.step_order,
                                      pipeline_.id, record ? record->table_for(*step.intermediate_destination) : nullptr);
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
    return run_level(*output, rest, error_log_table, last_pipeline_id, last_step, record);
  EnvelopeBatchIter batches(std::move(*output), pipeline_.batch_size);
  while (auto batch = batches.next()) {
    auto done = run_level(*batch, rest, error_log_table, last_pipeline_id, last_step, record);
    if (!done || !*done) return done;
  }
  return true;
}

}  // namespace ovra
