// run_pipeline over the pipeline runnable and its pass drivers.
#include "pipeline_exec/run_pipeline.hpp"

#include "pg/datum.hpp"
#include "pg/spi.hpp"
#include "pipeline/auto_processing.hpp"
#include "pipeline/tables.hpp"
#include "pipeline_exec/executor.hpp"
#include "pipeline_exec/pipeline_runnable.hpp"
#include "pipeline_exec/run_id.hpp"
#include "pipeline_exec/runnable.hpp"
#include "pipeline_exec/state_events.hpp"

#include <format>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {
namespace {

template <class T = void>
std::expected<T, OVRAError> fail(OVRAError e) {
  return std::unexpected(std::move(e));
}

struct Answers {
  std::optional<bool> first;
  std::optional<bool> second;
};

// Two boolean columns of a one-row question; a failing status is an SpiError.
std::expected<Answers, OVRAError> ask_two(const char* sql, std::span<const pg::SpiParam> params) {
  pg::Spi spi;
  const int rc = spi.execute(sql, params, true, 1);
  if (rc < 0) return fail<Answers>(pg::SpiError::result(SPI_result_code_string(rc)));
  if (spi.rows() == 0) return fail<Answers>(pg::SpiError::invalid_position());
  auto read = [&](int column) -> std::optional<bool> {
    auto text = spi.text(0, column);
    if (!text) return std::nullopt;
    return *text == "t";
  };
  return Answers{read(1), read(2)};
}

std::expected<void, OVRAError> check_relation_and_columns(const PipelineSourceTable& source, const std::string& name) {
  const pg::SpiParam name_param[] = {{TEXTOID, pg::text_datum(name)}};
  auto access = ask_two(
      "SELECT pg_catalog.to_regclass($1) IS NOT NULL AS exists,"
      " CASE WHEN pg_catalog.to_regclass($1) IS NULL THEN NULL"
      " ELSE pg_catalog.has_table_privilege($1, 'SELECT') END AS has_access",
      name_param);
  if (!access || !access->first.value_or(false)) return fail(error::MissingSource{name});
  if (!access->second.value_or(false)) return fail(error::MissingSourcePrivileges{name});

  const pg::SpiParam column_params[] = {
      {TEXTOID, pg::text_datum(source.schema)},
      {TEXTOID, pg::text_datum(source.table)},
      {TEXTOID, pg::text_datum(source.key_column)},
      {TEXTOID, pg::text_datum(source.data_column)},
  };
  // information_schema's columns are of domain types, which a caller's search path could match
  // with look-alike operators: every operator is named by its schema.
  auto columns = ask_two(
      "SELECT EXISTS (SELECT 1 FROM information_schema.columns c"
      "   WHERE c.table_schema::pg_catalog.text OPERATOR(pg_catalog.=) $1"
      "   AND c.table_name::pg_catalog.text OPERATOR(pg_catalog.=) $2"
      "   AND c.column_name::pg_catalog.text OPERATOR(pg_catalog.=) $3) AS key_col_exists,"
      " EXISTS (SELECT 1 FROM information_schema.columns c"
      "   WHERE c.table_schema::pg_catalog.text OPERATOR(pg_catalog.=) $1"
      "   AND c.table_name::pg_catalog.text OPERATOR(pg_catalog.=) $2"
      "   AND c.column_name::pg_catalog.text OPERATOR(pg_catalog.=) $4) AS data_col_exists",
      column_params);
  if (!columns) return fail(std::move(columns.error()));
  if (!columns->first || !columns->second)
    return fail(error::QueryReturnedNull{std::format("Check if columns '{}' and '{}' exist in '{}'", source.key_column,
                                                     source.data_column, name)});
  if (!*columns->first) return fail(error::MissingTableColumn{source.key_column, name});
  if (!*columns->second) return fail(error::MissingTableColumn{source.data_column, name});
  return {};
}

}  // namespace

std::expected<void, OVRAError> check_table_source(const Pipeline& pipeline, const PipelineSourceTable& source) {
  const std::string name = sql_qualified(source.schema, source.table);
  {
    // A missing table or a missing right ends the call here with the server's own message; a
    // failing status says nothing the questions below would not.
    pg::Spi spi;
    const std::string probe = std::format("SELECT 1 FROM {} LIMIT 0;", name);
    (void)spi.execute(probe.c_str(), {}, true, 0);
  }
  if (auto ok = check_relation_and_columns(source, name); !ok)
    return fail(error::ManualExecution{pipeline.name, ok.error().message()});
  return {};
}

namespace {

// A table source: every key queued, then batches until one answers Done, then finalize; the run id
// stays where it is.
std::expected<void, OVRAError> run_table_pass(PipelineRunnable& runnable, const PipelineSourceTable& source) {
  if (auto ok = generate_state_events(runnable.pipeline(), source); !ok) return ok;
  auto pass = drive_table_pass(runnable);
  if (!pass) return fail(std::move(pass.error().error));
  return {};
}

// A volume source: every file in one envelope, recorded in the ledger as seen in this run, the
// files this run did not see removed, and the run id advanced.
std::expected<void, OVRAError> run_volume_pass(PipelineRunnable& runnable) {
  auto envelope = runnable.get_all_values();
  if (!envelope) return fail(std::move(envelope.error()));
  if (!envelope->empty()) {
    // Item and pipeline-level errors are in the error log; only a failure of the run ends the call.
    if (auto done = PipelineExecutor(runnable.pipeline()).run_and_persist(*envelope); !done)
      return fail(std::move(done.error()));
  }
  if (auto ok = runnable.state_events().upsert_volume_state_from_envelope(*envelope); !ok) return ok;
  if (auto ok = runnable.finalize(); !ok) return ok;
  return increment_run_id(runnable.pipeline().name);
}

}  // namespace

std::expected<void, OVRAError> run_pipeline(const std::string& pipeline_name) {
  auto pipeline = Pipeline::get_by_name(pipeline_name);
  if (!pipeline) return fail(std::move(pipeline.error()));
  // One pass of a pipeline at a time, this one's or the worker's: otherwise a manual volume run
  // would advance the run id in the middle of a worker's pass, whose finalize would then delete
  // what that pass had recorded. A cancel or statement_timeout ends the wait.
  if (auto ok = lock_pipeline_pass(pipeline->id); !ok) return ok;
  auto steps = Pipeline::get_steps(pipeline->name);
  if (!steps) return fail(std::move(steps.error()));
  std::vector<Pipeline::ChainStep> chain;
  chain.reserve(steps->size());
  for (const auto& step : *steps) chain.emplace_back(step.step_order, step.config);
  if (auto ok = Pipeline::validate_multistep_chain(chain); !ok) return ok;
  if (const auto* table = std::get_if<PipelineSourceTable>(&pipeline->source)) {
    if (auto ok = check_table_source(*pipeline, *table); !ok) return ok;
  }
  auto ends = Pipeline::get_first_and_last_steps(pipeline->name);
  if (!ends) return fail(std::move(ends.error()));
  if (std::holds_alternative<PipelineSourceEmpty>(pipeline->source))
    return fail(error::ManualExecution{pipeline->name, "Cannot run pipeline with empty source"});
  PipelineRunnable runnable(*pipeline, std::move(ends->first), std::move(ends->second));
  if (const auto* table = std::get_if<PipelineSourceTable>(&pipeline->source)) return run_table_pass(runnable, *table);
  return run_volume_pass(runnable);
}

}  // namespace ovra
