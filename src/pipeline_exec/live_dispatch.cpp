// Live dispatch over the executor: the destination checks, the operation's cases, and the deletes
// and re-keys of a row's outputs. Its statements run once per written row, so they go through kept
// plans.
#include "pipeline_exec/live_dispatch.hpp"

#include "pg/datum.hpp"
#include "pg/saved_plans.hpp"
#include "pg/spi.hpp"
#include "pipeline/tables.hpp"
#include "pipeline_exec/error_log.hpp"
#include "pipeline_exec/executor.hpp"

#include <format>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

extern "C" {
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "utils/acl.h"
}

namespace ovra {
namespace {

template <class T = void>
std::expected<T, OVRAError> fail(OVRAError e) {
  return std::unexpected(std::move(e));
}

std::expected<void, OVRAError> spi_status(int rc) {
  if (rc < 0) return fail(pg::SpiError::result(SPI_result_code_string(rc)));
  return {};
}

// The trigger runs the dispatch as the pipeline's owner; anyone else calling it directly could
// delete or re-key the pipeline's outputs with the owner's rights.
void require_owner(const Pipeline& pipeline) {
  const Oid owner = pipeline.owner_role;
  const bool allowed = pg::call([owner] { return OidIsValid(owner) && is_member_of_role(GetUserId(), owner); });
  if (allowed) return;
  std::string message = std::format("permission denied for pipeline {}", pipeline.name);
  const char* text = message.c_str();
  pg::call([text] { ereport(ERROR, errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("%s", text)); });
}

std::expected<const PipelineDestinationTable*, OVRAError> checked_destination(const Pipeline& pipeline) {
  if (std::holds_alternative<PipelineDestinationEmpty>(pipeline.destination))
    return fail<const PipelineDestinationTable*>(error::MissingValue{"destination schema not specified"});
  if (std::holds_alternative<PipelineDestinationVolume>(pipeline.destination))
    return fail<const PipelineDestinationTable*>(
        error::UnsupportedVolumeDestinationLiveAutoProcessing{pipeline.name});
  const auto& table = std::get<PipelineDestinationTable>(pipeline.destination);
  if (table.schema.empty())
    return fail<const PipelineDestinationTable*>(error::MissingValue{"destination schema not specified"});
  if (table.table.empty())
    return fail<const PipelineDestinationTable*>(error::MissingValue{"destination identifier not specified"});
  return &table;
}

// Whether the destination is a knowledge base's vector table, which other pipelines share.
std::expected<bool, OVRAError> belongs_to_knowledge_base(std::int32_t pipeline_id) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(pipeline_id)}};
  const int rc = pg::execute_saved(spi,
                                   "SELECT EXISTS (SELECT 1 FROM ovra.knowledge_base_pipeline"
                                   " WHERE pipeline_id OPERATOR(pg_catalog.=) $1)",
                                   params, false, 1);
  if (auto ok = spi_status(rc); !ok) return fail<bool>(std::move(ok.error()));
  if (spi.rows() == 0) return false;
  return spi.text(0, 1).value_or("f") == "t";
}

// The tables that hold the key's rows: the destination, scoped to the pipeline when it is shared,
// and every Table intermediate destination of the pipeline's steps, which only this pipeline
// writes. Without the intermediates a deleted row would leave its chunks behind, and a re-keyed row
// a copy under its old key.
struct KeyedTable {
  const PipelineDestinationTable* table;
  bool scoped;
};

std::expected<std::vector<KeyedTable>, OVRAError> keyed_tables(const Pipeline& pipeline,
                                                               const PipelineDestinationTable& destination,
                                                               const std::vector<PipelineStep>& steps) {
  auto shared = belongs_to_knowledge_base(pipeline.id);
  if (!shared) return fail<std::vector<KeyedTable>>(std::move(shared.error()));
  std::vector<KeyedTable> out{{&destination, *shared}};
  for (const auto& step : steps) {
    if (!step.intermediate_destination) continue;
    if (const auto* t = std::get_if<PipelineDestinationTable>(&*step.intermediate_destination))
      out.push_back({t, false});
  }
  return out;
}

std::expected<void, OVRAError> delete_key(const Pipeline& pipeline, const std::vector<KeyedTable>& tables,
                                          std::string_view key) {
  for (const auto& [table, scoped] : tables) {
    std::string sql = std::format("DELETE FROM {} WHERE {} OPERATOR(pg_catalog.=) $1",
                                  sql_qualified(table->schema, table->table), sql_identifier(table->key_column));
    std::vector<pg::SpiParam> params{{TEXTOID, pg::text_datum(key)}};
    if (scoped) {
      sql += " AND pipeline_id OPERATOR(pg_catalog.=) $2";
      params.push_back({INT4OID, Int32GetDatum(pipeline.id)});
    }
    pg::Spi spi;
    if (auto ok = spi_status(pg::execute_saved(spi, sql, params)); !ok) return ok;
  }
  return {};
}

std::expected<void, OVRAError> rekey(const Pipeline& pipeline, const std::vector<KeyedTable>& tables,
                                     std::string_view old_key, std::string_view new_key) {
  for (const auto& [table, scoped] : tables) {
    const std::string key = sql_identifier(table->key_column);
    std::string sql = std::format("UPDATE {} SET {} = $1 WHERE {} OPERATOR(pg_catalog.=) $2",
                                  sql_qualified(table->schema, table->table), key, key);
    std::vector<pg::SpiParam> params{{TEXTOID, pg::text_datum(new_key)}, {TEXTOID, pg::text_datum(old_key)}};
    if (scoped) {
      sql += " AND pipeline_id OPERATOR(pg_catalog.=) $3";
      params.push_back({INT4OID, Int32GetDatum(pipeline.id)});
    }
    pg::Spi spi;
    if (auto ok = spi_status(pg::execute_saved(spi, sql, params)); !ok) return ok;
  }
  return {};
}

std::expected<void, OVRAError> delete_errors_of(const Pipeline& pipeline, std::string_view key) {
  const std::string_view keys[] = {key};
  return delete_error_log_entries_for_source_ids(pipeline, std::span<const std::string_view>(keys));
}

// Removes (or, given `new_key`, re-keys) the outputs of `old_key`, then its error-log rows.
std::expected<void, OVRAError> forget_key(const Pipeline& pipeline, const std::vector<PipelineStep>& steps,
                                          const PipelineDestinationTable& destination, std::string_view old_key,
                                          std::optional<std::string_view> new_key) {
  auto tables = keyed_tables(pipeline, destination, steps);
  if (!tables) return fail(std::move(tables.error()));
  auto changed = new_key ? rekey(pipeline, *tables, old_key, *new_key) : delete_key(pipeline, *tables, old_key);
  if (!changed) return changed;
  return delete_errors_of(pipeline, old_key);
}

// The pipelines this process dispatched for, with their steps. A write of many rows dispatches once
// per row, and loading a definition (its registry row, the source's key type, every step's options)
// costs more than the row's own work; so each dispatch asks only for the stamp of the definition as
// it stands now (the row versions of the registry and step rows, and the owner's role), and reloads
// when the stamp differs.
struct LoadedPipeline {
  std::string stamp;
  Pipeline pipeline;
  std::vector<PipelineStep> steps;
};

constexpr const char* definition_stamp =
    "SELECT pr.xmin::pg_catalog.text OPERATOR(pg_catalog.||) pr.ctid::pg_catalog.text"
    " OPERATOR(pg_catalog.||) ':' OPERATOR(pg_catalog.||) coalesce((SELECT r.oid::pg_catalog.text FROM pg_catalog.pg_roles r"
    "   WHERE r.rolname OPERATOR(pg_catalog.=) pr.owner_role), '')"
    " OPERATOR(pg_catalog.||) ':' OPERATOR(pg_catalog.||) coalesce((SELECT pg_catalog.string_agg(s.xmin::pg_catalog.text"
    "   OPERATOR(pg_catalog.||) s.ctid::pg_catalog.text, ',' ORDER BY s.step_order) FROM ovra.pipeline_step s"
    "   WHERE s.pipeline_id OPERATOR(pg_catalog.=) pr.id), '')"
    " FROM ovra.pipeline_registry pr WHERE pr.id OPERATOR(pg_catalog.=) $1";

constexpr std::size_t loaded_pipeline_limit = 64;

// Shared: a dispatch nested in this one (a trigger on a destination table) may reload the entry.
using Loaded = std::shared_ptr<const LoadedPipeline>;

std::expected<Loaded, OVRAError> load_pipeline(std::int32_t id) {
  static std::unordered_map<std::int32_t, Loaded> loaded;
  std::string stamp;
  {
    pg::Spi spi;
    const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(id)}};
    // Read-write: the dispatch runs after the writing statement's own changes, which it must see.
    if (auto ok = spi_status(pg::execute_saved(spi, definition_stamp, params, false, 1)); !ok)
      return fail<Loaded>(std::move(ok.error()));
    if (spi.rows() == 0)
      return fail<Loaded>(error::Generic{std::format("Pipeline with ID {} not found", id)});
    stamp = spi.text(0, 1).value_or("");
  }
  if (auto found = loaded.find(id); found != loaded.end() && found->second->stamp == stamp) return found->second;
  loaded.erase(id);
  auto pipeline = Pipeline::get_by_id(id);
  if (!pipeline) return fail<Loaded>(std::move(pipeline.error()));
  auto steps = Pipeline::get_steps(pipeline->name);
  if (!steps) return fail<Loaded>(std::move(steps.error()));
  if (loaded.size() >= loaded_pipeline_limit) loaded.clear();
  auto entry = std::make_shared<const LoadedPipeline>(
      LoadedPipeline{std::move(stamp), std::move(*pipeline), std::move(*steps)});
  loaded[id] = entry;
  return entry;
}

std::string_view required(const std::optional<std::string_view>& v, const char* message) {
  if (!v) throw std::logic_error(message);
  return *v;
}
const PipelineInput& required(const std::optional<PipelineInput>& v, const char* message) {
  if (!v) throw std::logic_error(message);
  return *v;
}

constexpr const char* no_new_key = "New record key should not be NULL";
constexpr const char* no_old_key = "Old record key should not be NULL";
constexpr const char* no_new_value = "New record value should not be NULL";

}  // namespace

namespace {

// One item through the steps; `steps` none: read them from the registry.
std::expected<void, OVRAError> execute_single_item(const Pipeline& pipeline, const std::vector<PipelineStep>* steps,
                                                   std::string_view key, const PipelineInput& value) {
  EnvelopeId id{std::string(key), {}};
  Envelope envelope = value.is_text() ? Envelope::text() : Envelope::bytes();
  auto pushed = value.is_text() ? envelope.push_text(std::move(id), std::string(value.view()))
                                : envelope.push_bytes(std::move(id), std::string(value.view()));
  if (!pushed) return pushed;
  PipelineExecutor executor(pipeline);
  auto done = steps ? executor.run_and_persist(envelope, *steps) : executor.run_and_persist(envelope);
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace

std::expected<void, OVRAError> tmp_execute_and_upsert_single_step(const Pipeline& pipeline, std::string_view key,
                                                                  const PipelineInput& value) {
  return execute_single_item(pipeline, nullptr, key, value);
}

std::expected<void, OVRAError> auto_pipeline_live_dispatch(std::string_view trigger_operation,
                                                           std::int32_t pipeline_id,
                                                           std::optional<std::string_view> old_key,
                                                           std::optional<std::string_view> new_key,
                                                           const std::optional<PipelineInput>& old_value,
                                                           const std::optional<PipelineInput>& new_value) {
  auto loaded = load_pipeline(pipeline_id);
  if (!loaded) return fail(std::move(loaded.error()));
  const Loaded definition = std::move(*loaded);
  const Pipeline& pipeline = definition->pipeline;
  const std::vector<PipelineStep>& steps = definition->steps;
  require_owner(pipeline);
  auto destination = checked_destination(pipeline);
  if (!destination) return fail(std::move(destination.error()));

  if (trigger_operation == "INSERT") {
    std::string_view key = required(new_key, no_new_key);
    return execute_single_item(pipeline, &steps, key, required(new_value, no_new_value));
  }
  if (trigger_operation == "DELETE") {
    std::string_view key = required(old_key, no_old_key);
    return forget_key(pipeline, steps, **destination, key, std::nullopt);
  }
  if (trigger_operation != "UPDATE") return {};

  const bool same_key = old_key == new_key;
  const bool same_value = old_value == new_value;
  if (same_key && same_value) return {};
  std::string_view from = required(old_key, no_old_key);
  std::string_view to = required(new_key, no_new_key);
  if (!same_key) {
    // Unchanged value: its outputs stay valid under the new key. A changed value makes them stale.
    auto forgotten = forget_key(pipeline, steps, **destination, from, same_value ? std::optional(to) : std::nullopt);
    if (!forgotten) return forgotten;
  }
  return execute_single_item(pipeline, &steps, to, required(new_value, no_new_value));
}

}  // namespace ovra
