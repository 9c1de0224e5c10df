// The auto-processing artifacts of a table source. The generated trigger functions carry their
// inputs (pipeline id, key and data column, state table) as constants quoted by the server, so
// their statements are static and their plans cached; the trigger's arguments repeat those inputs
// for whoever reads the trigger's definition, and the functions never read them.
#include "pipeline/auto_processing.hpp"

#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pipeline/tables.hpp"
#include "sql_utility.hpp"

#include <format>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {
namespace {

std::expected<void, OVRAError> run(const std::string& sql, std::span<const pg::SpiParam> params = {}) {
  pg::Spi spi;
  const int rc = spi.execute(sql.c_str(), params, false);
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

template <class T>
std::expected<T, OVRAError> fail(OVRAError e) {
  return std::unexpected(std::move(e));
}

struct Artifacts {
  std::string function;  // quoted, schema-qualified, without "()"
  std::string trigger;   // quoted
  std::string source;    // quoted, schema-qualified
};

std::expected<Artifacts, OVRAError> artifacts(const Pipeline& pipeline, const PipelineSourceTable& source,
                                              PipelineAutoProcessingMode mode) {
  auto suffix = node_group_suffix();
  if (!suffix) return fail<Artifacts>(std::move(suffix.error()));
  const bool live = mode == PipelineAutoProcessingMode::Live;
  const std::string kind = live ? "live" : "background";
  return Artifacts{
      sql_qualified(source.schema, std::format("pipeline_{}_handler_{}", kind, pipeline.id)),
      sql_identifier(std::format("ovra_pipeline_{}_{}{}", kind, pipeline.id, *suffix)),
      sql_qualified(source.schema, source.table),
  };
}

// A dollar-quote tag that does not occur in `body`: a column named with "$TRIG$" in it must not end
// the function's text early.
std::string dollar_tag(const std::string& body) {
  std::string tag = "$TRIG$";
  for (int n = 1; body.find(tag) != std::string::npos; ++n) tag = std::format("$TRIG{}$", n);
  return tag;
}

// Refuses a call through a trigger on any other table: the function runs with its owner's rights,
// and a superuser could attach it elsewhere by mistake. The table is named, not numbered, so that a
// dump and restore keeps the check working.
std::string relid_check(const Artifacts& a) {
  const std::string source = sql_literal(a.source);
  return std::format(
      "  IF TG_RELID OPERATOR(pg_catalog.<>) {0}::pg_catalog.regclass THEN\n"
      "    RAISE EXCEPTION 'trigger function % belongs to table %', {1}, {0};\n"
      "  END IF;\n",
      source, sql_literal(a.function));
}

std::string live_body(const Pipeline& pipeline, const PipelineSourceTable& source, const Artifacts& a) {
  const std::string key = sql_identifier(source.key_column);
  const std::string data = sql_identifier(source.data_column);
  const std::int32_t id = pipeline.id;
  return std::format(
      "BEGIN\n"
      "{0}"
      "  IF TG_OP OPERATOR(pg_catalog.=) 'INSERT' THEN\n"
      "    PERFORM ovra.auto_pipeline_live_dispatch(TG_OP, {1}, NULL, CAST(NEW.{2} AS TEXT), NULL, NEW.{3});\n"
      "  ELSIF TG_OP OPERATOR(pg_catalog.=) 'UPDATE' THEN\n"
      "    PERFORM ovra.auto_pipeline_live_dispatch(TG_OP, {1}, CAST(OLD.{2} AS TEXT), CAST(NEW.{2} AS TEXT), OLD.{3},"
      " NEW.{3});\n"
      "  ELSE\n"
      "    PERFORM ovra.auto_pipeline_live_dispatch(TG_OP, {1}, CAST(OLD.{2} AS TEXT), NULL, OLD.{3}, NULL);\n"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END\n",
      relid_check(a), id, key, data);
}

std::string background_body(const PipelineSourceTable& source, const std::string& state_table, const Artifacts& a) {
  const std::string key = sql_identifier(source.key_column);
  const std::string queue_new = std::format("INSERT INTO {} (source_id) VALUES (CAST(NEW.{} AS TEXT));", state_table, key);
  const std::string queue_old = std::format("INSERT INTO {} (source_id) VALUES (CAST(OLD.{} AS TEXT));", state_table, key);
  return std::format(
      "BEGIN\n"
      "{0}"
      // The schema's lookup is a cache probe that spares a catalogue query per row outside a
      // cluster; the product's views live in that schema, so without it there is no cluster.
      "  IF pg_catalog.to_regnamespace('brivo') IS NOT NULL AND ovra_internal.is_meshvale()\n"
      "     AND NOT ovra_internal.is_meshvale_write_lead() THEN\n"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP OPERATOR(pg_catalog.=) 'INSERT' THEN\n"
      "    {1}\n"
      "  ELSIF TG_OP OPERATOR(pg_catalog.=) 'UPDATE' THEN\n"
      "    {1}\n"
      "    IF CAST(NEW.{3} AS TEXT) IS DISTINCT FROM CAST(OLD.{3} AS TEXT) THEN\n"
      "      {2}\n"
      "    END IF;\n"
      "  ELSE\n"
      "    {2}\n"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END\n",
      relid_check(a), queue_new, queue_old, key);
}

// Function, bound to the extension, closed to PUBLIC, handed to the owner, then the trigger that
// fires it.
std::expected<void, OVRAError> install(const Artifacts& a, const std::string& body, const std::string& owner,
                                       const std::vector<std::string>& arguments) {
  const std::string tag = dollar_tag(body);
  if (auto ok = run(std::format("CREATE OR REPLACE FUNCTION {0}()\nRETURNS TRIGGER SECURITY DEFINER AS {1}\n{2}{1} "
                                "LANGUAGE plpgsql SET search_path = pg_catalog, ovra, ovra_internal;",
                                a.function, tag, body));
      !ok)
    return ok;
  // Dropped with the extension (its triggers with it, under CASCADE): a trigger of an old install
  // would call functions a new install may not have. The dependency is dumped and restored with
  // the function.
  if (auto ok = run(std::format("ALTER FUNCTION {}() DEPENDS ON EXTENSION ovra;", a.function)); !ok) return ok;
  if (auto ok = run(std::format("REVOKE EXECUTE ON FUNCTION {}() FROM PUBLIC;", a.function)); !ok) return ok;
  if (auto ok = run(std::format("ALTER FUNCTION {}() OWNER TO {};", a.function, sql_identifier(owner))); !ok) return ok;
  std::string args;
  for (const auto& arg : arguments) args += (args.empty() ? "\n  " : ",\n  ") + sql_literal(arg);
  return run(std::format(
      "CREATE OR REPLACE TRIGGER {} AFTER INSERT OR UPDATE OR DELETE ON {} FOR EACH ROW EXECUTE FUNCTION {}({}\n);",
      a.trigger, a.source, a.function, args));
}

std::expected<void, OVRAError> record_mode(Pipeline& pipeline, PipelineAutoProcessingMode mode) {
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(to_string(mode))}, {TEXTOID, pg::text_datum(pipeline.name)}};
  if (auto ok = run("UPDATE ovra.pipeline_registry SET auto_processing = $1::ovra.PipelineAutoProcessingMode"
                    " WHERE name OPERATOR(pg_catalog.=) $2",
                    params);
      !ok)
    return ok;
  pipeline.auto_processing = mode;
  return {};
}

}  // namespace

std::expected<void, OVRAError> create_auto_processing(Pipeline& pipeline, PipelineAutoProcessingMode mode) {
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(pipeline.name)}};
  if (auto ok = run("INSERT INTO ovra.pipeline_runtime_state (name) VALUES ($1) ON CONFLICT (name) DO NOTHING;", params);
      !ok)
    return ok;
  return set_auto_processing_mode(pipeline, mode);
}

std::expected<void, OVRAError> set_auto_processing_mode(Pipeline& pipeline, PipelineAutoProcessingMode mode) {
  if (mode == PipelineAutoProcessingMode::Live) {
    if (std::holds_alternative<PipelineDestinationVolume>(pipeline.destination))
      return std::unexpected(OVRAError(error::UnsupportedVolumeDestinationLiveAutoProcessing{pipeline.name}));
    if (std::holds_alternative<PipelineSourceVolume>(pipeline.source))
      return std::unexpected(OVRAError(error::UnsupportedVolumeSourceLiveAutoProcessing{}));
  }
  const auto* source = std::get_if<PipelineSourceTable>(&pipeline.source);
  if (source && mode != PipelineAutoProcessingMode::Disabled) {
    auto owner = resolve_role_name(pipeline.owner_role);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto names = artifacts(pipeline, *source, mode);
    if (!names) return std::unexpected(std::move(names.error()));
    if (mode == PipelineAutoProcessingMode::Live) {
      if (auto ok = install(*names, live_body(pipeline, *source, *names), *owner,
                            {std::to_string(pipeline.id), source->key_column, source->data_column});
          !ok)
        return ok;
    } else {
      auto state_table = state_table_qualified(source->schema, pipeline.id);
      if (!state_table) return std::unexpected(std::move(state_table.error()));
      // The trigger first: CREATE TRIGGER holds a lock that waits for the writers under way and
      // keeps new ones out until this transaction ends, so the queueing below sees every row
      // committed before it and the trigger catches every row written after.
      if (auto ok = install(*names, background_body(*source, *state_table, *names), *owner,
                            {source->key_column, *state_table});
          !ok)
        return ok;
      if (auto ok = generate_state_events(pipeline, *source); !ok) return ok;
    }
  }
  return record_mode(pipeline, mode);
}

std::expected<void, OVRAError> remove_auto_processing_artifacts(const Pipeline& pipeline) {
  const auto* source = std::get_if<PipelineSourceTable>(&pipeline.source);
  if (!source || pipeline.auto_processing == PipelineAutoProcessingMode::Disabled) return {};
  auto names = artifacts(pipeline, *source, pipeline.auto_processing);
  if (!names) return std::unexpected(std::move(names.error()));
  if (auto ok = run(std::format("DROP TRIGGER IF EXISTS {} ON {};", names->trigger, names->source)); !ok) return ok;
  return run(std::format("DROP FUNCTION IF EXISTS {}();", names->function));
}

std::expected<void, OVRAError> generate_state_events(const Pipeline& pipeline, const PipelineSourceTable& source) {
  pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION, std::format("Generating state events for pipeline {}", pipeline.id));
  auto state = state_table_qualified(source.schema, pipeline.id);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string table = sql_qualified(source.schema, source.table);
  const std::string key = sql_identifier(source.key_column);
  const std::string errors = sql_qualified(source.schema, std::format("pipeline_{}_errors", pipeline.name));
  // The INSERT below would lock the queue before the source.
  lock_source_for_reading(source.schema, source.table);

  const auto* destination = std::get_if<PipelineDestinationTable>(&pipeline.destination);
  if (!destination) {
    return run(std::format(
        "INSERT INTO {0} (source_id) SELECT CAST(src.{2} AS pg_catalog.text) AS id FROM {1} AS src"
        " WHERE src.{2} IS NOT NULL"
        " AND NOT EXISTS (SELECT 1 FROM {0} state WHERE state.source_id OPERATOR(pg_catalog.=) CAST(src.{2} AS pg_catalog.text))"
        " AND NOT EXISTS (SELECT 1 FROM {3} el WHERE el.source_id OPERATOR(pg_catalog.=) CAST(src.{2} AS pg_catalog.text))",
        *state, table, key, errors));
  }

  const pg::SpiParam id[] = {{INT4OID, Int32GetDatum(pipeline.id)}};
  auto shared = spi_get_one_with_args_readonly<bool>(
      "SELECT EXISTS (SELECT 1 FROM ovra.knowledge_base_pipeline WHERE pipeline_id OPERATOR(pg_catalog.=) $1)", id);
  if (!shared) return std::unexpected(OVRAError(std::move(shared.error())));
  // A knowledge base's vector table is shared with other pipelines: only this one's keys.
  const std::string only_ours =
      shared->value_or(false) ? std::format(" AND dest.pipeline_id OPERATOR(pg_catalog.=) {}", pipeline.id) : "";
  return run(std::format(
      "INSERT INTO {0} (source_id) SELECT id FROM ("
      "SELECT CAST(src.{2} AS pg_catalog.text) AS id FROM {1} AS src WHERE src.{2} IS NOT NULL"
      " UNION SELECT CAST(dest.{4} AS pg_catalog.text) AS id FROM {3} AS dest WHERE dest.{4} IS NOT NULL{5}"
      ") AS combined_ids"
      " WHERE NOT EXISTS (SELECT 1 FROM {0} state WHERE state.source_id OPERATOR(pg_catalog.=) combined_ids.id)"
      " AND NOT EXISTS (SELECT 1 FROM {6} el WHERE el.source_id OPERATOR(pg_catalog.=) combined_ids.id)",
      *state, table, key, sql_qualified(destination->schema, destination->table), sql_identifier(destination->key_column),
      only_ours, errors));
}

}  // namespace ovra
