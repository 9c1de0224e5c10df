// Test-build entry points over the per-pipeline tables and the auto-processing artifacts, each run
// on a pipeline loaded from the registry by id.
#include "pipeline/auto_processing.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tables.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pipeline_common/enum_sql.hpp"

#include <format>
#include <string>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace {

using ovra::OVRAError;

// Carries the error of any library result over into an SQL function's result, whatever value type
// the result would have had. Call it only after testing that r holds an error, since reading
// error() from a successful result is undefined.
template <class T>
ovra::pg::Result failed(const std::expected<T, OVRAError>& r) {
  return std::unexpected(ovra::pg::ErrorValue(r.error()));
}

// For operations that yield no value: success becomes a zero Datum, with the null flag left as it
// was.
ovra::pg::Result done(const std::expected<void, OVRAError>& r) {
  if (!r) return failed(r);
  return (Datum)0;
}

// The pipeline id is expected as the first SQL argument, so each function that calls this must
// declare it there.
std::expected<ovra::Pipeline, OVRAError> load(FunctionCallInfo fcinfo) {
  return ovra::Pipeline::get_by_id(PG_GETARG_INT32(0));
}

}  // namespace

// Passes the id straight on, without loading the pipeline first.
OVRA_SQL_FUNCTION(ovra_test_pipeline_state_table_name) {
  auto name = ovra::state_table_bare_name(PG_GETARG_INT32(0));
  if (!name) return failed(name);
  return ovra::pg::text_datum(*name);
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_create_state_table) {
  auto p = load(fcinfo);
  if (!p) return failed(p);
  return done(ovra::create_state_table(p->id, p->source));
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_error_log_table) {
  auto p = load(fcinfo);
  if (!p) return failed(p);
  auto table = ovra::error_log_table(*p);
  // Having no error log table is a normal outcome, shown as SQL NULL. The null flag is what says
  // so; the zero Datum returned with it is only a filler.
  if (!table) {
    fcinfo->isnull = true;
    return (Datum)0;
  }
  return ovra::pg::text_datum(*table);
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_create_error_log_table) {
  auto p = load(fcinfo);
  if (!p) return failed(p);
  // The schema comes from whichever source the pipeline has. At most one of the two tests matches,
  // and a source that is neither table nor volume passes an empty schema on.
  std::string schema;
  if (const auto* t = std::get_if<ovra::PipelineSourceTable>(&p->source)) schema = t->schema;
  if (const auto* v = std::get_if<ovra::PipelineSourceVolume>(&p->source)) schema = v->schema;
  return done(ovra::create_error_log_table(schema, p->name, p->id));
}

// The table of step `step_order`: at the pipeline's destination, or at the step's own
// (intermediate) destination when `intermediate` is set.
OVRA_SQL_FUNCTION(ovra_test_pipeline_create_destination_table) {
  auto p = load(fcinfo);
  if (!p) return failed(p);
  const int order = PG_GETARG_INT32(1);
  const bool intermediate = PG_GETARG_BOOL(2);
  auto steps = ovra::Pipeline::get_steps(p->name);
  if (!steps) return failed(steps);
  for (const auto& step : *steps) {
    // Steps are matched by their stored step_order, not by their position in the list. A match
    // always returns from inside the loop, so the error after it means that no step has this
    // order.
    if (step.step_order != order) continue;
    // Without the flag, the pipeline's destination is used for whichever step was asked for, not
    // just the last.
    if (!intermediate) return done(ovra::create_destination_table(*p, step, p->destination));
    if (!step.intermediate_destination) return std::unexpected(ovra::pg::ErrorValue(std::format("step {} has no intermediate destination", order)));
    return done(ovra::create_destination_table(*p, step, *step.intermediate_destination));
  }
  return std::unexpected(ovra::pg::ErrorValue(std::format("pipeline {} has no step {}", p->id, order)));
}

OVRA_SQL_FUNCTION(ovra_test_resolve_role_name) {
  auto name = ovra::resolve_role_name(DatumGetObjectId(PG_GETARG_DATUM(0)));
  if (!name) return failed(name);
  return ovra::pg::text_datum(*name);
}

// The mode comes from the second argument, not from the one stored in the loaded pipeline.
OVRA_SQL_FUNCTION(ovra_test_pipeline_create_auto_processing) {
  auto p = load(fcinfo);
  if (!p) return failed(p);
  return done(ovra::create_auto_processing(*p, ovra::pg::enum_arg<ovra::PipelineAutoProcessingMode>(fcinfo, 1)));
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_set_auto_processing_mode) {
  auto p = load(fcinfo);
  if (!p) return failed(p);
  return done(ovra::set_auto_processing_mode(*p, ovra::pg::enum_arg<ovra::PipelineAutoProcessingMode>(fcinfo, 1)));
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_remove_auto_processing_artifacts) {
  auto p = load(fcinfo);
  if (!p) return failed(p);
  return done(ovra::remove_auto_processing_artifacts(*p));
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_generate_state_events) {
  auto p = load(fcinfo);
  if (!p) return failed(p);
  // Points into p, so p has to stay alive through the call below. Volume and empty sources give
  // null here and end in the error.
  const auto* source = std::get_if<ovra::PipelineSourceTable>(&p->source);
  if (!source) return std::unexpected(ovra::pg::ErrorValue("not a table source"));
  return done(ovra::generate_state_events(*p, *source));
}
