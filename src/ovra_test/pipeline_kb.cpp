// Test-build entry points over destinations, the knowledge-base registry of pipelines, the
// registration of a new pipeline's knowledge base and the vector index of its table.
#include "common/json/write.hpp"
#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/jsonb.hpp"
#include "pipeline/destination.hpp"
#include "pipeline/kb_registration.hpp"
#include "pipeline/kb_registry.hpp"
#include "pipeline/options_sql.hpp"
#include "pipeline/vector_index_ddl.hpp"
#include "pipeline_common/enum_sql.hpp"

#include <optional>
#include <string>

namespace {

using ovra::OVRAError;
namespace json = ovra::json;
namespace pg = ovra::pg;

// Copies the argument into an owned string, so it no longer depends on the view that text_arg
// gives. It does not test for NULL; callers whose argument may be NULL check PG_ARGISNULL first.
std::string text_at(FunctionCallInfo fcinfo, int n) { return std::string(pg::text_arg(fcinfo, n)); }

// Turns the error of a failed result into the SQL function's error, whatever type the success
// would have had. Call it only after testing that the result failed, since error() on a result
// that holds a value is undefined.
template <class T>
pg::Result failed(const std::expected<T, OVRAError>& r) {
  return std::unexpected(pg::ErrorValue(r.error()));
}

}  // namespace

// {"schema", "kind", "name"} of a destination text (NULL for the default).
OVRA_SQL_FUNCTION(ovra_test_parse_destination) {
  // SQL NULL stays an empty optional, which keeps it distinct from an empty string given as the
  // destination.
  std::optional<std::string> destination;
  if (!PG_ARGISNULL(0)) destination = text_at(fcinfo, 0);
  auto parsed = ovra::parse_destination(destination, text_at(fcinfo, 1), text_at(fcinfo, 2), PG_GETARG_BOOL(3));
  if (!parsed) return failed(parsed);
  return pg::value_to_jsonb(
      json::Value{{"schema", parsed->schema}, {"kind", ovra::to_string(parsed->kind)}, {"name", parsed->name}});
}

OVRA_SQL_FUNCTION(ovra_test_validate_table_destination) {
  auto ok = ovra::validate_table_destination(text_at(fcinfo, 0), text_at(fcinfo, 1), PG_GETARG_BOOL(2));
  if (!ok) return failed(ok);
  // Success carries no value of its own, so a fixed word stands for it; a refused destination
  // comes back as an SQL error instead.
  return pg::text_datum("ok");
}

// The knowledge base at schema.table as JSON, or NULL.
OVRA_SQL_FUNCTION(ovra_test_kb_find) {
  // The result has two layers: the outer one fails when the lookup itself failed, the inner one is
  // empty when no knowledge base matches. Only the second becomes SQL NULL.
  auto kb = ovra::find_existing_kb_by_destination(text_at(fcinfo, 0), text_at(fcinfo, 1));
  if (!kb) return failed(kb);
  if (!*kb) PG_RETURN_NULL();
  return pg::value_to_jsonb(json::Value{{"id", (*kb)->id},
                                        {"model_name", (*kb)->model_name},
                                        {"distance_operator", ovra::to_string((*kb)->distance_operator)},
                                        {"vector_index", (*kb)->vector_index}});
}

OVRA_SQL_FUNCTION(ovra_test_kb_register_new) {
  // Left empty for SQL NULL. A JSON null is a different input: it arrives as a value and fills the
  // optional.
  std::optional<json::Value> index;
  if (!PG_ARGISNULL(4)) {
    auto v = pg::jsonb_to_value(PG_GETARG_DATUM(4));
    if (!v) return std::unexpected(pg::ErrorValue(OVRAError(std::move(v.error()))));
    index = std::move(*v);
  }
  auto kb = ovra::register_new_kb(text_at(fcinfo, 0), text_at(fcinfo, 1), text_at(fcinfo, 2),
                                  pg::enum_arg<ovra::DistanceOperator>(fcinfo, 3), index, PG_GETARG_INT32(5));
  if (!kb) return failed(kb);
  return pg::value_to_jsonb(json::Value{{"id", kb->id}, {"inserted", kb->inserted}});
}

OVRA_SQL_FUNCTION(ovra_test_kb_attach) {
  auto ok = ovra::attach_pipeline_to_kb(PG_GETARG_INT32(0), PG_GETARG_INT32(1));
  if (!ok) return failed(ok);
  PG_RETURN_VOID();
}

// The final step's options (as knowledge_base_config writes them) after the `from_kb` lookup.
OVRA_SQL_FUNCTION(ovra_test_kb_resolve_from_kb) {
  auto options = ovra::read_step_options(PG_GETARG_DATUM(0), 1);
  if (!options) return failed(options);
  auto full = ovra::strict_from_value<ovra::KnowledgeBaseFullConfig>(*options);
  if (!full) return failed(full);
  // The marker is resolved in place on the record just read, so the JSON returned below shows the
  // options after the lookup.
  if (auto ok = ovra::resolve_from_kb_marker(*full, text_at(fcinfo, 1), text_at(fcinfo, 2)); !ok) return failed(ok);
  return pg::value_to_jsonb(json::to_value(*full));
}

OVRA_SQL_FUNCTION(ovra_test_kb_cleanup) {
  auto keep = ovra::cleanup_pipeline_from_kb(PG_GETARG_INT32(0), text_at(fcinfo, 1));
  if (!keep) return failed(keep);
  PG_RETURN_BOOL(*keep);
}

OVRA_SQL_FUNCTION(ovra_test_kb_distance_operator) {
  auto op = ovra::lookup_kb_distance_operator_for_pipeline(PG_GETARG_INT32(0));
  if (!op) return failed(op);
  // The operator is returned as its label, the same spelling that ovra_test_kb_find puts under
  // "distance_operator".
  return pg::text_datum(ovra::to_string(*op));
}

// The registration of the named pipeline's knowledge base with the final step's options, read and
// resolved as pipeline creation does (strict read, legacy index type, `from_kb`).
OVRA_SQL_FUNCTION(ovra_test_register_knowledge_base) {
  // The pipeline must already be in the registry under this name, because its destination decides
  // below whether `from_kb` is resolved.
  auto pipeline = ovra::Pipeline::get_by_name(text_at(fcinfo, 0));
  if (!pipeline) return failed(pipeline);
  auto options = ovra::read_step_options(PG_GETARG_DATUM(1), 1);
  if (!options) return failed(options);
  // This key is taken out before the strict read, which is meant for the knowledge base's own
  // options. Erasing by key needs an object, hence the test; any other JSON goes on unchanged to
  // the strict read.
  if (options->is_object()) options->erase("intermediate_destination");
  auto full = ovra::strict_from_value<ovra::KnowledgeBaseFullConfig>(*options);
  if (!full) return failed(full);
  full->resolve_legacy_index_type();
  // The lookup needs a schema and a table, which only a table destination has. For other
  // destinations the step is skipped and the options go to registration as read.
  if (const auto* table = std::get_if<ovra::PipelineDestinationTable>(&pipeline->destination))
    if (auto ok = ovra::resolve_from_kb_marker(*full, table->schema, table->table); !ok) return failed(ok);
  // Registration gets the options after all the changes above, so this call has to stay last. Its
  // boolean is passed on as the SQL result, and a failure is raised as an error rather than
  // returned as false.
  auto created = ovra::register_knowledge_base_if_needed(
      *pipeline, pg::enum_arg<ovra::PipelineStepOperation>(fcinfo, 2), *full);
  if (!created) return failed(created);
  PG_RETURN_BOOL(*created);
}

OVRA_SQL_FUNCTION(ovra_test_ensure_vector_index) {
  // The arguments pass through in SQL order: an integer, three texts, then the distance operator,
  // which enum_arg reads from the SQL enum.
  auto ok = ovra::ensure_vector_index(PG_GETARG_INT32(0), text_at(fcinfo, 1), text_at(fcinfo, 2), text_at(fcinfo, 3),
                                      pg::enum_arg<ovra::DistanceOperator>(fcinfo, 4));
  if (!ok) return failed(ok);
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_vector_column_dimensions) {
  auto d = ovra::get_vector_column_dimensions(text_at(fcinfo, 0), text_at(fcinfo, 1), text_at(fcinfo, 2));
  if (!d) return failed(d);
  // A failed lookup has already left as an SQL error, so the integer returned here is a dimension
  // count that was actually read.
  PG_RETURN_INT32(*d);
}
