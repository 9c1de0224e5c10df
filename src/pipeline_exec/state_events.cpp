// State events: the queue of a table source and the ledger of a volume source, read and updated
// batch by batch, and the deletions that follow sources which disappeared.
#include "pipeline_exec/state_events.hpp"

#include "common/text/utf8.hpp"
#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/setting_scope.hpp"
#include "pg/spi.hpp"
#include "pipeline/tables.hpp"
#include "pipeline_exec/error_log.hpp"
#include "pipeline_exec/run_id.hpp"
#include "pipeline_exec/sql_values.hpp"

#include <algorithm>
#include <format>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/array.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
}

namespace ovra {

namespace {

using pipeline_exec::int8_array;
using pipeline_exec::text_array;

std::expected<void, OVRAError> spi_status(int rc) {
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

Datum text_array_of(std::span<const std::string> values) {
  std::vector<std::string_view> views(values.begin(), values.end());
  return text_array(views);
}

// The schema of a table or volume source; none for Empty.
const std::string* source_schema(const PipelineSource& source) {
  if (const auto* t = std::get_if<PipelineSourceTable>(&source)) return &t->schema;
  if (const auto* v = std::get_if<PipelineSourceVolume>(&source)) return &v->schema;
  return nullptr;
}

std::expected<std::string, OVRAError> state_table(const Pipeline& pipeline) {
  const std::string* schema = source_schema(pipeline.source);
  if (!schema) return std::unexpected(OVRAError(error::MissingValue{"source schema not specified"}));
  return state_table_qualified(*schema, pipeline.id);
}

// Column `column` (1-based) of row `row` as text (text columns only); none for NULL.
std::optional<std::string> text_value(uint64 row, int column) {
  bool is_null = true;
  Datum d = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, column, &is_null); });
  if (is_null) return std::nullopt;
  return std::string(pg::varlena_view(d));
}

// A bigint[] column as its elements; none for NULL. A NULL element is a conversion failure.
std::expected<std::optional<std::vector<std::int64_t>>, OVRAError> int8_array_value(uint64 row, int column) {
  bool is_null = true;
  Datum d = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, column, &is_null); });
  if (is_null) return std::optional<std::vector<std::int64_t>>();
  Datum* elements = nullptr;
  bool* nulls = nullptr;
  int count = 0;
  pg::call([&] {
    ArrayType* array = DatumGetArrayTypeP(d);
    int16 length;
    bool by_value;
    char align;
    get_typlenbyvalalign(INT8OID, &length, &by_value, &align);
    deconstruct_array(array, INT8OID, length, by_value, align, &elements, &nulls, &count);
  });
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (nulls[i]) return std::unexpected(OVRAError(pg::SpiError::datum("state_ids holds NULL")));
    out.push_back(DatumGetInt64(elements[i]));
  }
  return std::optional<std::vector<std::int64_t>>(std::move(out));
}

// The planning of the queue's batch read. The queue is filled within the pass's own transaction, so
// the planner has no statistics of it and guesses a few hundred keys: it then hashes or sorts the
// whole queue for every batch, and a pass over n rows at batch size b reads n² / 2b rows. With
// sorting and hashing turned off for the statement it walks the key index and stops after the
// batch's groups.
void plan_queue_read(pg::SettingScope& scope) {
  for (const char* name : {"enable_sort", "enable_hashagg"}) scope.set(name, "off");
}

}  // namespace

std::expected<bool, OVRAError> StateEventsHandler::destination_is_shared_knowledge_base() const {
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(pipeline_.id)}};
  // Read-write: the pass's own writes (a knowledge base registered in this transaction) count.
  if (auto ok = spi_status(spi.execute(
          "SELECT EXISTS (SELECT 1 FROM ovra.knowledge_base_pipeline WHERE pipeline_id OPERATOR(pg_catalog.=) $1)",
          params, false));
      !ok)
    return std::unexpected(std::move(ok.error()));
  if (spi.rows() != 1) return false;
  bool is_null = true;
  Datum d = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &is_null); });
  return !is_null && DatumGetBool(d);
}

std::expected<PipelineStateEvents, OVRAError> StateEventsHandler::get_pipeline_state_events(
    std::optional<volumes::ListBatch> batch) {
  if (std::holds_alternative<PipelineSourceEmpty>(pipeline_.source)) return PipelineStateEvents{};
  auto table = state_table(pipeline_);
  if (!table) return std::unexpected(std::move(table.error()));

  if (const auto* source = std::get_if<PipelineSourceTable>(&pipeline_.source)) {
    lock_source_for_reading(source->schema, source->table);
    // Ordered by the key so that the grouping walks the source_id index and stops after batch_size
    // groups: without the order the server may hash the whole queue for every batch. The pass
    // deletes what it consumed, but in its own transaction those index entries stay and every read
    // from the start would step over them again, so a batch starts after the last key read. Once
    // that finds nothing, one read from the start takes what lies before the cursor: NULL keys
    // (sorted last) and keys queued meanwhile below it.
    const std::uint64_t limit = std::min<std::uint64_t>(pipeline_.batch_size, PG_INT32_MAX);
    pg::Spi spi;
    auto read = [&](const std::optional<std::string>& after) -> std::expected<void, OVRAError> {
      std::string sql = std::format(
          "SELECT source_id, pg_catalog.array_agg(state_id) AS state_ids FROM {} {}GROUP BY source_id "
          "ORDER BY source_id LIMIT $1",
          *table, after ? "WHERE source_id OPERATOR(pg_catalog.>) $2 " : "");
      const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(static_cast<std::int32_t>(limit))},
                                     {TEXTOID, after ? pg::text_datum(*after) : Datum(0)}};
      pg::SettingScope planning;
      plan_queue_read(planning);
      return spi_status(spi.execute(sql.c_str(), std::span(params, after ? 2 : 1), false));
    };
    if (auto ok = read(queue_cursor_); !ok) return std::unexpected(std::move(ok.error()));
    if (spi.rows() == 0 && queue_cursor_) {
      queue_cursor_.reset();
      if (auto ok = read(std::nullopt); !ok) return std::unexpected(std::move(ok.error()));
    }
    PipelineStateEvents events;
    std::unordered_set<std::int64_t> ids;
    bool warned = false;
    for (uint64 row = 0; row < spi.rows(); ++row) {
      auto source_id = text_value(row, 1);
      auto state_ids = int8_array_value(row, 2);
      if (!state_ids) return std::unexpected(std::move(state_ids.error()));
      if (!source_id || !*state_ids) {
        if (!warned) pg::report(WARNING, ERRCODE_WARNING, "unable to read row from state table, skipping...");
        warned = true;
        // Consumed with the batch: a group left queued would take one of every batch's slots.
        if (*state_ids)
          for (std::int64_t id : **state_ids) ids.insert(id);
        continue;
      }
      queue_cursor_ = *source_id;
      events.source_ids.push_back(std::move(*source_id));
      for (std::int64_t id : **state_ids) ids.insert(id);
    }
    events.state_ids.assign(ids.begin(), ids.end());
    return events;
  }

  // A volume source: the listed entries that are new, changed or marked for retry.
  if (!batch) return std::unexpected(OVRAError(error::Generic{"volume source requires pre-collected batch data"}));
  // A name that is not UTF-8 (a local file system allows any bytes) can be neither a text parameter
  // nor a ledger row: such objects are left out of the pass, rather than failing every pass.
  const auto unnamed = std::erase_if(batch->entries, [](const volumes::ListEntry& entry) {
    return text::find_invalid_utf8(entry.key).has_value() || entry.key.find('\0') != std::string::npos;
  });
  if (unnamed > 0)
    pg::report(WARNING, ERRCODE_WARNING,
               std::format("Pipeline {} skips {} objects whose names are not UTF-8", pipeline_.name, unnamed));
  std::vector<std::string_view> locations;
  locations.reserve(batch->entries.size());
  for (const auto& entry : batch->entries) locations.push_back(entry.key);
  struct Known {
    std::string timestamp;
    bool retry;
  };
  std::unordered_map<std::string, Known> known;
  {
    std::string sql = std::format(
        "SELECT source_id, source_timestamp_processed, (retry_requested_at IS NOT NULL) AS retry_requested "
        "FROM {} WHERE source_id OPERATOR(pg_catalog.=) ANY ($1)",
        *table);
    pg::Spi spi;
    const pg::SpiParam params[] = {{TEXTARRAYOID, text_array(locations)}};
    if (auto ok = spi_status(spi.execute(sql.c_str(), params, false)); !ok) return std::unexpected(std::move(ok.error()));
    for (uint64 row = 0; row < spi.rows(); ++row) {
      auto id = text_value(row, 1);
      auto timestamp = text_value(row, 2);
      bool is_null = true;
      Datum retry = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, 3, &is_null); });
      if (!id || !timestamp || is_null)
        return std::unexpected(OVRAError(pg::SpiError::datum("unexpected NULL in the volume state table")));
      known.emplace(std::move(*id), Known{std::move(*timestamp), DatumGetBool(retry)});
    }
  }
  PipelineStateEvents events;
  for (const auto& entry : batch->entries) {
    auto it = known.find(entry.key);
    if (it == known.end() || it->second.retry ||
        it->second.timestamp != volumes::format_last_modified(entry.meta.last_modified))
      events.source_ids.push_back(entry.key);
  }
  events.batch = std::move(batch);
  return events;
}

void StateEventsHandler::log_rows_found(std::uint64_t count) const {
  const std::string text = std::format("Pipeline {} found {} rows", pipeline_.name, count);
  pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION, text);
  pg::report(INFO, ERRCODE_SUCCESSFUL_COMPLETION, text);
}

std::expected<BatchStatus, OVRAError> StateEventsHandler::update_pipeline_state_events(
    std::span<const std::int64_t> state_ids, std::span<const std::string> processed_ids,
    const std::optional<volumes::ListBatch>& batch) const {
  if (std::holds_alternative<PipelineSourceEmpty>(pipeline_.source)) return BatchStatus::Done;
  auto table = state_table(pipeline_);
  if (!table) return std::unexpected(std::move(table.error()));

  if (std::holds_alternative<PipelineSourceTable>(pipeline_.source)) {
    if (state_ids.empty()) return BatchStatus::Continue;
    std::string sql = std::format("DELETE FROM {} WHERE state_id OPERATOR(pg_catalog.=) ANY($1)", *table);
    pg::Spi spi;
    const pg::SpiParam params[] = {{INT8ARRAYOID, int8_array(state_ids)}};
    if (auto ok = spi_status(spi.execute(sql.c_str(), params, false)); !ok) return std::unexpected(std::move(ok.error()));
    return BatchStatus::Continue;
  }

  if (!batch) return std::unexpected(OVRAError(error::Generic{"volume sources require source results"}));
  auto run_id = get_pipeline_current_run_id(pipeline_.name);
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  const std::unordered_set<std::string_view> processed(processed_ids.begin(), processed_ids.end());
  std::string sql = std::format(
      "INSERT INTO {0} AS s (source_id, source_timestamp_processed, last_seen_in_run) VALUES ($1, $2, {1}) "
      "ON CONFLICT (source_id) DO UPDATE SET source_timestamp_processed = EXCLUDED.source_timestamp_processed, "
      "last_seen_in_run = EXCLUDED.last_seen_in_run, "
      "retry_requested_at = CASE WHEN $3 THEN NULL ELSE s.retry_requested_at END",
      *table, *run_id);
  pg::Spi spi;
  const Oid types[] = {TEXTOID, TEXTOID, BOOLOID};
  auto plan = spi.prepare(sql.c_str(), types);
  if (!plan) return std::unexpected(OVRAError(std::move(plan.error())));
  pipeline_exec::ScratchContext scratch;
  for (const auto& entry : batch->entries) {
    auto in_scratch = scratch.enter();
    const std::string timestamp = volumes::format_last_modified(entry.meta.last_modified);
    const pg::SpiParam params[] = {{TEXTOID, pg::text_result(entry.key)},
                                   {TEXTOID, pg::text_datum(timestamp)},
                                   {BOOLOID, BoolGetDatum(processed.contains(entry.key))}};
    if (auto ok = spi_status(spi.execute_plan(*plan, params, false)); !ok) return std::unexpected(std::move(ok.error()));
    scratch.reset();
  }
  return BatchStatus::Continue;
}

std::expected<void, OVRAError> StateEventsHandler::upsert_volume_state_from_envelope(const Envelope& envelope) const {
  auto table = state_table(pipeline_);
  if (!table) return std::unexpected(std::move(table.error()));
  auto run_id = get_pipeline_current_run_id(pipeline_.name);
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  // Each source once: one statement may not update a row twice.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> ids;
  for (const EnvelopeId* id : envelope.ids())
    if (seen.insert(id->source_id).second) ids.push_back(id->source_id);
  if (ids.empty()) return {};
  std::string sql = std::format(
      "INSERT INTO {0} (source_id, source_timestamp_processed, last_seen_in_run) "
      "SELECT id, '', {1} FROM pg_catalog.unnest($1::pg_catalog.text[]) AS id "
      "ON CONFLICT (source_id) DO UPDATE SET last_seen_in_run = EXCLUDED.last_seen_in_run, retry_requested_at = NULL",
      *table, *run_id);
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTARRAYOID, text_array(ids)}};
  return spi_status(spi.execute(sql.c_str(), params, false));
}

std::vector<std::string> StateEventsHandler::get_source_ids_not_in_envelope(std::span<const std::string> source_ids,
                                                                            const Envelope& envelope) {
  std::unordered_set<std::string_view> present;
  for (const EnvelopeId* id : envelope.ids()) present.insert(id->source_id);
  std::vector<std::string> out;
  for (const auto& id : source_ids)
    if (!present.contains(id)) out.push_back(id);
  return out;
}

std::expected<void, OVRAError> StateEventsHandler::delete_destination_values_table(
    const PipelineDestination& destination, std::span<const std::string> source_ids, bool scoped_to_pipeline) const {
  const auto* table = std::get_if<PipelineDestinationTable>(&destination);
  if (!table) return std::unexpected(OVRAError(error::MissingValue{"destination_key_column not specified"}));
  if (source_ids.empty()) return {};
  std::string sql = std::format("DELETE FROM {} WHERE {} OPERATOR(pg_catalog.=) ANY($1::pg_catalog.text[])",
                                sql_qualified(table->schema, table->table), sql_identifier(table->key_column));
  if (scoped_to_pipeline) sql += " AND pipeline_id OPERATOR(pg_catalog.=) $2";
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTARRAYOID, text_array_of(source_ids)}, {INT4OID, Int32GetDatum(pipeline_.id)}};
  return spi_status(spi.execute(sql.c_str(), std::span(params, scoped_to_pipeline ? 2 : 1), false));
}

std::expected<void, OVRAError> StateEventsHandler::delete_intermediate_destination_values(
    std::span<const std::string> source_ids) const {
  if (source_ids.empty()) return {};
  auto steps = Pipeline::get_steps(pipeline_.name);
  if (!steps) return std::unexpected(std::move(steps.error()));
  for (const auto& step : *steps) {
    if (!step.intermediate_destination || !std::holds_alternative<PipelineDestinationTable>(*step.intermediate_destination))
      continue;
    if (auto deleted = delete_destination_values_table(*step.intermediate_destination, source_ids, false); !deleted)
      return deleted;
  }
  return {};
}

std::expected<void, OVRAError> StateEventsHandler::delete_stale_volume_state_and_destinations() const {
  auto table = state_table(pipeline_);
  if (!table) return std::unexpected(std::move(table.error()));
  auto run_id = get_pipeline_current_run_id(pipeline_.name);
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  std::vector<std::string> stale;
  {
    std::string sql = std::format("SELECT source_id FROM {} WHERE last_seen_in_run OPERATOR(pg_catalog.<) $1", *table);
    pg::Spi spi;
    const pg::SpiParam params[] = {{INT8OID, Int64GetDatum(*run_id)}};
    if (auto ok = spi_status(spi.execute(sql.c_str(), params, false)); !ok) return std::unexpected(std::move(ok.error()));
    stale.reserve(spi.rows());
    for (uint64 row = 0; row < spi.rows(); ++row)
      if (auto id = text_value(row, 1)) stale.push_back(std::move(*id));
  }
  if (stale.empty()) return {};
  pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Pipeline {} deleting {} stale volume entries", pipeline_.name, stale.size()));
  if (std::holds_alternative<PipelineDestinationTable>(pipeline_.destination)) {
    auto shared = destination_is_shared_knowledge_base();
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (auto deleted = delete_destination_values_table(pipeline_.destination, stale, *shared); !deleted) return deleted;
  }
  if (auto deleted = delete_intermediate_destination_values(stale); !deleted) return deleted;
  if (auto deleted = delete_error_log_entries_for_source_ids(pipeline_, std::span<const std::string>(stale)); !deleted)
    return deleted;
  // The ledger rows go last: a failure above leaves them for the next pass's clean-up.
  std::string sql = std::format("DELETE FROM {} WHERE last_seen_in_run OPERATOR(pg_catalog.<) $1", *table);
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT8OID, Int64GetDatum(*run_id)}};
  return spi_status(spi.execute(sql.c_str(), params, false));
}

}  // namespace ovra
