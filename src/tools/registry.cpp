// The SQL tool registry's functions: create_sql_tool and delete_tool. Both run with the caller's
// rights in the caller's transaction; every value the caller gives is bound.
#include "common/text/unicode.hpp"
#include "error.hpp"
#include "sql_check/sql_check.hpp"
#include "tools/native_catalogue.hpp"
#include "tools/params.hpp"
#include "tools/placeholders.hpp"

#include "model_accessors/arrays.hpp"
#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
}

#include <format>

namespace {

namespace tools = ovra::tools;
namespace err = ovra::error;
using ovra::OVRAError;

OVRAError invalid(std::string text) { return err::InvalidParameters{std::move(text)}; }

// The first column, a boolean, of the single row `sql` returns for the name $1. Run with a snapshot
// of its own, so that after the tool-names lock it sees what other sessions committed meanwhile.
std::expected<bool, OVRAError> ask(ovra::pg::Spi& spi, const char* sql, std::string_view name) {
  const ovra::pg::SpiParam params[] = {{TEXTOID, ovra::pg::text_datum(name)}};
  const int rc = spi.execute(sql, params, false, 1);
  if (rc < 0) return std::unexpected(ovra::pg::SpiError::result(SPI_result_code_string(rc)));
  if (spi.rows() == 0) return std::unexpected(ovra::pg::SpiError::invalid_position());
  SPITupleTable* table = SPI_tuptable;
  bool is_null = false;
  const Datum answer = ovra::pg::call([&] { return SPI_getbinval(table->vals[0], table->tupdesc, 1, &is_null); });
  return !is_null && DatumGetBool(answer);
}

// A parameter list argument, SQL NULL being the empty list, as the JSON array the INSERT binds.
std::expected<ovra::json::Value, OVRAError> param_list(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return ovra::json::Value::array();
  auto value = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(n));
  if (!value) return std::unexpected(invalid("invalid tool parameter specification: " + value.error().message()));
  auto params = tools::parse_tool_params(*value);
  if (!params) return std::unexpected(invalid(params.error().text));
  return ovra::json::to_value(*params);
}

// The stored form of a statement: trimmed, without trailing semicolons.
std::string stored_statement(std::string_view sql) {
  std::string_view text = ovra::text::trim_unicode(sql);
  while (text.ends_with(';')) text.remove_suffix(1);
  return std::string(ovra::text::trim_unicode(text));
}

// The parameter lists arrive as jsonb and become ovra.ToolParam[] inside the statement, so no
// setting of the session (standard_conforming_strings, say) changes how their texts are read.
constexpr const char* insert_sql_tool =
    "INSERT INTO ovra.sql_tool_registry"
    " (name, description, query_text, read_only, params, return_type_hint, execution_role)"
    " VALUES ($1, $2, $3, $4,"
    " ARRAY(SELECT jsonb_populate_record(NULL::ovra.ToolParam, p.value)"
    "       FROM jsonb_array_elements($5) WITH ORDINALITY AS p(value, n) ORDER BY p.n),"
    " ARRAY(SELECT jsonb_populate_record(NULL::ovra.ToolParam, h.value)"
    "       FROM jsonb_array_elements($6) WITH ORDINALITY AS h(value, n) ORDER BY h.n),"
    " $7)";

std::expected<std::string, OVRAError> create_sql_tool(FunctionCallInfo fcinfo) {
  const std::string_view name = ovra::pg::text_arg(fcinfo, 0);
  const std::string_view sql = ovra::pg::text_arg(fcinfo, 2);
  const bool read_only = PG_GETARG_BOOL(4);

  if (ovra::text::trim_unicode(name).empty()) return std::unexpected(invalid("tool name must not be empty"));
  ovra::pg::Spi spi;
  // Held to the end of the transaction: a concurrent registration of the same name, as a SQL tool
  // or by an MCP server, waits here and then sees this one.
  if (int rc = spi.execute("SELECT pg_advisory_xact_lock(hashtext('ovra'), hashtext('tool_names'))"); rc < 0)
    return std::unexpected(ovra::pg::SpiError::result(SPI_result_code_string(rc)));
  if (tools::find_native_tool(name)) return std::unexpected(invalid(std::format("'{}' is already a built-in native tool name", name)));
  auto cached = ask(spi, "SELECT EXISTS (SELECT FROM ovra_internal.mcp_tool_cache WHERE tool_name = $1)", name);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return std::unexpected(invalid(std::format("'{}' is already provided by a registered MCP server", name)));
  if (sql.find('\0') != std::string_view::npos) return std::unexpected(invalid("SQL statement contains a NUL byte"));

  const std::string positional = tools::transform_named_placeholders(sql, ovra::json::Value()).sql;
  if (auto valid = ovra::sql_check::validate_invocable_as_tool(positional); !valid) return std::unexpected(std::move(valid.error()));
  if (read_only) {
    auto write = ovra::sql_check::find_write_command_tag(positional);
    if (!write) return std::unexpected(std::move(write.error()));
    if (*write)
      return std::unexpected(invalid(std::format(
          "SQL tool '{}' is marked read_only, but its statement appears to perform a write operation (matched command tag: {})",
          name, **write)));
  }
  auto exists = ask(spi, "SELECT EXISTS (SELECT FROM ovra.sql_tool_registry WHERE name = $1)", name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return std::unexpected(err::Generic{std::format("SQL tool '{}' already exists", name)});
  auto params = param_list(fcinfo, 3);
  if (!params) return std::unexpected(std::move(params.error()));
  auto hint = param_list(fcinfo, 5);
  if (!hint) return std::unexpected(std::move(hint.error()));

  const std::string query_text = stored_statement(sql);
  const ovra::pg::SpiParam values[] = {
      {TEXTOID, PG_GETARG_DATUM(0)},
      {TEXTOID, PG_GETARG_DATUM(1)},
      {TEXTOID, ovra::pg::text_datum(query_text)},
      {BOOLOID, BoolGetDatum(read_only)},
      {JSONBOID, ovra::pg::value_to_jsonb(*params)},
      {JSONBOID, ovra::pg::value_to_jsonb(*hint)},
      {TEXTOID, PG_ARGISNULL(6) ? Datum(0) : PG_GETARG_DATUM(6), PG_ARGISNULL(6)},
  };
  if (int rc = spi.execute(insert_sql_tool, values); rc < 0)
    return std::unexpected(ovra::pg::SpiError::result(SPI_result_code_string(rc)));
  return std::string(name);
}

// Deletes the row named $1 of `table`; whether there was one.
std::expected<bool, OVRAError> delete_named(ovra::pg::Spi& spi, std::string_view table, std::string_view name) {
  const std::string sql = std::format("WITH gone AS (DELETE FROM {} WHERE name = $1 RETURNING 1) SELECT EXISTS (SELECT FROM gone)", table);
  return ask(spi, sql.c_str(), name);
}

std::expected<std::string, OVRAError> delete_tool(std::string_view name) {
  if (tools::find_native_tool(name))
    return std::unexpected(invalid(std::format("'{}' is a built-in native tool and cannot be deleted", name)));
  ovra::pg::Spi spi;
  // A SQL tool goes first; a server takes its cached tools with it.
  for (std::string_view table : {"ovra.sql_tool_registry", "ovra.mcp_registry"}) {
    auto deleted = delete_named(spi, table, name);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) return std::string(name);
  }
  return std::unexpected(err::Generic{std::format("tool '{}' not found", name)});
}

}  // namespace

OVRA_SQL_FUNCTION(create_sql_tool_wrapper) {
  for (int n : {0, 1, 2, 4}) ovra::model_accessors::require_arg(fcinfo, n);
  return ovra::pg::to_sql_result(create_sql_tool(fcinfo).transform(ovra::pg::text_datum));
}

OVRA_SQL_FUNCTION(delete_tool_wrapper) {
  return ovra::pg::to_sql_result(delete_tool(ovra::pg::text_arg(fcinfo, 0)).transform(ovra::pg::text_datum));
}
