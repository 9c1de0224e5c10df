// Test-build entry points over the SQL statement checks and the named placeholders.
#include "sql_check/sql_check.hpp"
#include "tools/placeholders.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"

OVRA_SQL_FUNCTION(ovra_test_validate_invocable_as_tool) {
  auto statement = ovra::sql_check::validate_invocable_as_tool(ovra::pg::text_arg(fcinfo, 0));
  if (!statement) return std::unexpected(ovra::pg::ErrorValue(statement.error()));
  return ovra::pg::text_datum(*statement);
}

OVRA_SQL_FUNCTION(ovra_test_find_write_command_tag) {
  auto label = ovra::sql_check::find_write_command_tag(ovra::pg::text_arg(fcinfo, 0));
  if (!label) return std::unexpected(ovra::pg::ErrorValue(label.error()));
  if (!*label) PG_RETURN_NULL();
  return ovra::pg::text_datum(**label);
}

OVRA_SQL_FUNCTION(ovra_test_transform_named_placeholders) {
  auto arguments = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(1));
  if (!arguments) return std::unexpected(ovra::pg::ErrorValue(arguments.error().message()));
  auto out = ovra::tools::transform_named_placeholders(ovra::pg::text_arg(fcinfo, 0), *arguments);
  return ovra::pg::value_to_jsonb({{"statement", out.sql}, {"parameters", out.values}});
}
