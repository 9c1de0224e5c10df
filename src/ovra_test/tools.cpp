// Test-build entry points over the SQL statement checks, the named placeholders, containment and
// the tool batch.
#include "sql_check/sql_check.hpp"
#include "tools/containment.hpp"
#include "tools/invocation.hpp"
#include "tools/placeholders.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
}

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

namespace {

// The variant's name, as debug() starts it.
std::string variant_name(const ovra::OVRAError& error) {
  const std::string debug = error.debug();
  return debug.substr(0, debug.find_first_of("( {"));
}

ovra::json::Value result_object(const ovra::tools::ToolResult& result) {
  if (result) return {{"value", *result}};
  return {{"error", result.error().message()}, {"variant", variant_name(result.error())}};
}

}  // namespace

// The batch over `calls` (an array of {"name", "arguments"}), `tool_types` (tool name to type) and
// `role` (NULL: none): one {"value"} or {"error": display text, "variant"} per call.
OVRA_SQL_FUNCTION(ovra_test_invoke_tool_batch) {
  std::vector<ovra::model::ToolCall> calls;
  if (!PG_ARGISNULL(0)) {
    // A json argument can carry what jsonb cannot store (U+0000), as a model's answer can.
    const bool is_json = get_fn_expr_argtype(fcinfo->flinfo, 0) == JSONOID;
    auto value = is_json ? ovra::pg::json_to_value(PG_GETARG_DATUM(0)) : ovra::pg::jsonb_to_value(PG_GETARG_DATUM(0));
    if (!value) return std::unexpected(ovra::pg::ErrorValue(value.error().message()));
    auto parsed = ovra::model::tool_calls_from_value(*value);
    if (!parsed) return std::unexpected(ovra::pg::ErrorValue(parsed.error().message()));
    calls = std::move(*parsed);
  }
  ovra::tools::ToolTypes types;
  if (!PG_ARGISNULL(1)) {
    auto value = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(1));
    if (!value) return std::unexpected(ovra::pg::ErrorValue(value.error().message()));
    if (!value->is_object()) return std::unexpected(ovra::pg::ErrorValue("tool_types must be an object"));
    for (const auto& [name, type] : value->items())
      if (type.is_string()) types.emplace(name, type.get<std::string>());
  }
  std::optional<std::string> role;
  if (!PG_ARGISNULL(2)) role = std::string(ovra::pg::text_arg(fcinfo, 2));
  const auto results = ovra::tools::invoke_tool_batch(calls, types, role);
  ovra::json::Value out = ovra::json::Value::array();
  for (const auto& result : results) out.push_back(result_object(result));
  return ovra::pg::value_to_jsonb(out);
}

// Runs `sql` contained: 'ok', or the display text of the error it came back with.
OVRA_SQL_FUNCTION(ovra_test_run_contained) {
  const std::string sql(ovra::pg::text_arg(fcinfo, 0));
  ovra::pg::Spi spi;
  auto outcome = ovra::tools::run_contained([&]() -> std::expected<int, ovra::OVRAError> {
    const int rc = spi.execute(sql.c_str());
    if (rc < 0) return std::unexpected(ovra::OVRAError(ovra::pg::SpiError::result(SPI_result_code_string(rc))));
    return rc;
  });
  return ovra::pg::text_datum(outcome ? std::string("ok") : outcome.error().message());
}

// An ERROR that carries no message text.
OVRA_SQL_FUNCTION(ovra_test_raise_without_message) {
  ovra::pg::call([] { ereport(ERROR, errcode(ERRCODE_RAISE_EXCEPTION)); });
  return Datum(0);
}
