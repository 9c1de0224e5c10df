// The agent registry's SQL functions: create_agent, update_agent and delete_agent report the
// caller's mistakes as their one row's `error`; sleep raises its errors. Every value is bound.
#include "agents/agent_checks.hpp"

#include "common/text/unicode.hpp"
#include "model_accessors/arrays.hpp"
#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"
#include "sql_utility.hpp"

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
}

#include <charconv>
#include <cmath>
#include <format>
#include <vector>

namespace ovra::agents {

// Validates and changes rows of ovra.agents and lets a session pause for a bounded time. Creating,
// updating and deleting hand their outcome to error_row, which makes one row of it: NULL for
// success, else the message. Create and update share check_settings, and both reach their
// arguments through the positions in Arg, which also index arg_types. Update and delete go through
// check_exists_and_owned first, while create leaves a taken name to the insert itself. The checks
// come before the write, so a rejected call changes nothing.
OVRAError to_ovra_error(const AgentConfigError& error) { return error::InvalidParameters{error.message()}; }

namespace {

OVRAError invalid(std::string text) { return error::InvalidParameters{std::move(text)}; }

// Text made up only of whitespace counts as empty too.
bool blank(std::string_view text) { return ovra::text::trim_unicode(text).empty(); }

// Read-only exactly while the transaction has no id, so a check never makes one.
bool no_xid() { return GetTopTransactionIdIfAny() == InvalidTransactionId; }

// An SQL NULL answer counts as false, and so does a query without a value; a failed query stays an
// error, so callers can tell "no" from "could not ask".
std::expected<bool, OVRAError> ask_bool(const char* sql, std::string_view value) {
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(value)}};
  auto answer = spi_get_one_with_args_readonly<bool>(sql, params);
  if (!answer) return std::unexpected(OVRAError(std::move(answer.error())));
  return answer->value_or(false);
}

}  // namespace

// The current user must be a member of the role, directly or through other roles; PostgreSQL
// counts a superuser as a member of every role. Without this check a caller could configure an
// agent with a role the caller does not hold.
std::expected<void, OVRAError> check_role_membership(std::string_view role) {
  if (blank(role)) return std::unexpected(invalid("agent role must not be empty"));
  auto member = ask_bool("SELECT pg_catalog.pg_has_role(current_user, $1, 'MEMBER')", role);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!*member)
    return std::unexpected(error::Generic{std::format(
        "current user is not a member of role '{}'; grant membership before configuring an agent to use it", role)});
  return {};
}

namespace {

// The arguments of create_agent and update_agent, by position.
enum Arg : int {
  // The positions must match the SQL signature. The wrappers use the bare numbers: 0 is Name and
  // 11 is BudgetStrategy.
  Name, Instructions, Model, Tools, Delegates, Role, OutputType, InputTokenBudget, OutputTokenBudget, MaxIterations,
  Timeout, BudgetStrategy, Preset,
};

// Keeps NULL apart from 0, so that validate_budget_fields can tell a setting that was not given
// from a zero.
std::optional<std::int32_t> int_arg(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  return PG_GETARG_INT32(n);
}

std::optional<std::string_view> text_arg(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  return pg::text_arg(fcinfo, n);
}

// The checks both functions run on the optional settings, in their order.
std::expected<void, OVRAError> check_settings(FunctionCallInfo fcinfo) {
  // The first failing check decides the message. An argument that is NULL is handed on as nullopt.
  if (auto budgets = validate_budget_fields(int_arg(fcinfo, InputTokenBudget), int_arg(fcinfo, OutputTokenBudget),
                                            int_arg(fcinfo, MaxIterations), int_arg(fcinfo, Timeout));
      !budgets)
    return std::unexpected(to_ovra_error(budgets.error()));
  // The parsed schema is thrown away: this only proves that it parses. What gets stored is the
  // caller's own jsonb value.
  if (!PG_ARGISNULL(OutputType)) {
    auto value = pg::jsonb_to_value(PG_GETARG_DATUM(OutputType));
    if (!value) return std::unexpected(to_ovra_error(AgentConfigError::InvalidOutputType{value.error().message()}));
    if (auto schema = parse_output_type(*value); !schema) return std::unexpected(to_ovra_error(schema.error()));
  }
  // A NULL role skips the membership check, while a blank one is rejected by it.
  if (auto role = text_arg(fcinfo, Role))
    if (auto member = check_role_membership(*role); !member) return std::unexpected(std::move(member.error()));
  return {};
}

// Whether the session user may change the named agent: its owner or a superuser, as the table's
// owner_role guard decides for direct writes.
constexpr const char* may_change_agent =
    "SELECT owner_role OPERATOR(pg_catalog.=) session_user::pg_catalog.text"
    " OR EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolsuper AND rolname OPERATOR(pg_catalog.=) session_user)"
    " FROM ovra.agents WHERE name OPERATOR(pg_catalog.=) $1";

// Asks twice so that a missing agent and a forbidden one get different messages. Delete and update
// call this before they write.
std::expected<void, OVRAError> check_exists_and_owned(std::string_view name) {
  auto exists = ask_bool("SELECT EXISTS (SELECT FROM ovra.agents WHERE name OPERATOR(pg_catalog.=) $1)", name);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::unexpected(error::Generic{std::format("agent '{}' not found", name)});
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(name)}};
  auto owned = spi_get_one_with_args_readonly<bool>(may_change_agent, params);
  // Deleted since the existence check: nothing is changed, as if it had not been found.
  if (!owned) return std::unexpected(error::Generic{std::format("agent '{}' not found", name)});
  // A NULL owner_role makes the comparison NULL, and NULL OR false is still NULL, which is read
  // here as denied. For a superuser the EXISTS is true, and so is the whole expression.
  if (!owned->value_or(false)) return std::unexpected(error::Generic{std::format("permission denied for agent '{}'", name)});
  return {};
}

// DO NOTHING turns a taken name into an insert of zero rows instead of a unique violation, so
// create_agent can report it in its row. A NULL argument is stored as NULL; the column's default
// does not step in.
constexpr const char* insert_agent =
    "INSERT INTO ovra.agents (name, instructions, model, role, delegates, tools, output_type, input_token_budget,"
    " output_token_budget, max_iterations, timeout_seconds, budget_strategy, preset)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::ovra.budget_strategy, $13)"
    " ON CONFLICT (name) DO NOTHING";

// Passes the caller's datum on unconverted, so the type given must be the argument's real SQL
// type. For a NULL argument the datum is a filler and the flag counts.
pg::SpiParam arg_param(FunctionCallInfo fcinfo, int n, Oid type) {
  return {type, PG_ARGISNULL(n) ? Datum(0) : PG_GETARG_DATUM(n), static_cast<bool>(PG_ARGISNULL(n))};
}

// Indexed by Arg: positions 3 and 4, Tools and Delegates, are text arrays, 6 is the jsonb output
// type and 7 to 10 are the integers. A new argument needs its entry at the same position.
constexpr Oid arg_types[] = {TEXTOID, TEXTOID,  TEXTOID, TEXTARRAYOID, TEXTARRAYOID, TEXTOID, JSONBOID,
                             INT4OID, INT4OID, INT4OID, INT4OID,      TEXTOID,      TEXTOID};

std::expected<void, OVRAError> create_agent(FunctionCallInfo fcinfo) {
  const std::string_view name = pg::text_arg(fcinfo, Name);
  if (blank(name)) return std::unexpected(invalid("agent name must not be empty"));
  if (blank(pg::text_arg(fcinfo, Instructions))) return std::unexpected(invalid("agent instructions must not be empty"));
  if (blank(pg::text_arg(fcinfo, Model))) return std::unexpected(invalid("agent model must not be empty"));
  if (auto checked = check_settings(fcinfo); !checked) return checked;

  // Follows the insert's column list, not the argument order. Role, argument 5, comes fourth and
  // is bound as $4, while Tools, argument 3, becomes $6. Changing the column list means changing
  // this too.
  constexpr int order[] = {Name, Instructions, Model, Role, Delegates, Tools, OutputType, InputTokenBudget,
                           OutputTokenBudget, MaxIterations, Timeout, BudgetStrategy, Preset};
  std::vector<pg::SpiParam> params;
  for (int n : order) params.push_back(arg_param(fcinfo, n, arg_types[n]));
  pg::Spi spi;
  if (int rc = spi.execute(insert_agent, params); rc < 0)
    return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  // No row inserted means that ON CONFLICT met an existing agent of that name.
  if (spi.rows() == 0) return std::unexpected(error::Generic{std::format("agent '{}' already exists", name)});
  return {};
}

// A NULL argument means "leave as it is", so this function cannot set a column back to NULL.
// Ownership is checked before the new values are, so a caller without rights learns nothing about
// their validity.
std::expected<void, OVRAError> update_agent(FunctionCallInfo fcinfo) {
  const std::string_view name = pg::text_arg(fcinfo, Name);
  if (blank(name)) return std::unexpected(invalid("agent name must not be empty"));
  if (auto owned = check_exists_and_owned(name); !owned) return owned;
  if (auto v = text_arg(fcinfo, Instructions); v && blank(*v))
    return std::unexpected(invalid("agent instructions must not be empty"));
  if (auto v = text_arg(fcinfo, Model); v && blank(*v)) return std::unexpected(invalid("agent model must not be empty"));
  if (auto checked = check_settings(fcinfo); !checked) return checked;

  // These constant column names are all that is written into the statement's text; the values
  // travel as parameters.
  constexpr std::pair<int, const char*> columns[] = {
      {Instructions, "instructions"},  {Model, "model"},
      {Tools, "tools"},                {Delegates, "delegates"},
      {Role, "role"},                  {OutputType, "output_type"},
      {InputTokenBudget, "input_token_budget"}, {OutputTokenBudget, "output_token_budget"},
      {MaxIterations, "max_iterations"}, {Timeout, "timeout_seconds"},
      {BudgetStrategy, "budget_strategy"}, {Preset, "preset"},
  };
  std::string set;
  std::vector<pg::SpiParam> params;
  for (const auto& [n, column] : columns) {
    if (PG_ARGISNULL(n)) continue;
    params.push_back(arg_param(fcinfo, n, arg_types[n]));
    if (!set.empty()) set += ", ";
    // The placeholder's number is the list's size after the push, so the push has to come first.
    // With only Model and BudgetStrategy given, the text becomes "model = $1, budget_strategy =
    // $2::ovra.budget_strategy" and the name is bound as $3.
    set += std::format("{} = ${}{}", column, params.size(), n == BudgetStrategy ? "::ovra.budget_strategy" : "");
  }
  // With nothing to change the call succeeds without a statement, and updated_at keeps its value.
  if (params.empty()) return {};
  // Bound last, so that its number is the final size of the list used in the WHERE clause.
  params.push_back(arg_param(fcinfo, Name, TEXTOID));
  const std::string sql = std::format("UPDATE ovra.agents SET {}, updated_at = pg_catalog.now() WHERE name = ${}", set,
                                      params.size());
  pg::Spi spi;
  if (int rc = spi.execute(sql.c_str(), params); rc < 0)
    return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

std::expected<void, OVRAError> delete_agent(std::string_view name) {
  if (blank(name)) return std::unexpected(invalid("agent name must not be empty"));
  if (auto owned = check_exists_and_owned(name); !owned) return owned;
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(name)}};
  pg::Spi spi;
  // The outer SELECT turns the deletion into a single boolean, "t" when a row was removed.
  // Read-only is a fixed false here, because the statement writes whether or not the transaction
  // has an id yet.
  const int rc = spi.execute(
      "WITH gone AS (DELETE FROM ovra.agents WHERE name OPERATOR(pg_catalog.=) $1 RETURNING 1)"
      " SELECT EXISTS (SELECT FROM gone)",
      params, false, 1);
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  // Covers an agent that disappeared between the ownership check and the deletion.
  if (spi.text(0, 1) != "t") return std::unexpected(error::Generic{std::format("agent '{}' not found", name)});
  return {};
}

// The one row of a registry function: NULL on success, else the error's message.
Datum error_row(FunctionCallInfo fcinfo, const std::expected<void, OVRAError>& outcome) {
  pg::Tuplestore rows(fcinfo);
  if (outcome)
    rows.put(Datum(0), true);
  else
    rows.put(pg::text_datum(outcome.error().message()));
  return pg::Tuplestore::done();
}

}  // namespace

namespace {

// A number as plain decimal text, with no exponent and no trailing zeros (301, 0.5, -1, NaN).
std::string plain_decimal(double value) {
  // NaN and the infinities are handled first, so that only finite values reach the fixed format.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Room enough for any finite double: the largest has 309 digits before the point, and the
  // smallest need a little over 320 characters in fixed form.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::format("{}", value);
  // to_chars writes no terminating zero, so the text is cut at the returned end.
  return std::string(buffer, end);
}

// The limit itself is allowed: 300 sleeps, 300.5 is refused.
constexpr double max_sleep_seconds = 300;

}  // namespace

}  // namespace ovra::agents

OVRA_SQL_FUNCTION(create_agent_wrapper) {
  // Name, instructions, model and budget strategy must not be NULL, which is also why create_agent
  // reads the first three without a NULL check.
  for (int n : {0, 1, 2, 11}) ovra::model_accessors::require_arg(fcinfo, n);
  // The rows are computed before the tuplestore exists: a server error leaves no half-made result.
  auto outcome = ovra::agents::create_agent(fcinfo);
  return ovra::agents::error_row(fcinfo, outcome);
}

OVRA_SQL_FUNCTION(update_agent_wrapper) {
  // Only the name is required, since a NULL elsewhere means "unchanged".
  ovra::model_accessors::require_arg(fcinfo, 0);
  auto outcome = ovra::agents::update_agent(fcinfo);
  return ovra::agents::error_row(fcinfo, outcome);
}

OVRA_SQL_FUNCTION(delete_agent_wrapper) {
  auto outcome = ovra::agents::delete_agent(ovra::pg::text_arg(fcinfo, 0));
  return ovra::agents::error_row(fcinfo, outcome);
}

OVRA_SQL_FUNCTION(agent_sleep_wrapper) {
  const double seconds = PG_GETARG_FLOAT8(0);
  // Written as a negated range so that NaN is refused too: both comparisons are false for it, and
  // the negation makes the test true.
  if (!(seconds >= 0 && seconds <= ovra::agents::max_sleep_seconds))
    return std::unexpected(ovra::pg::ErrorValue(ovra::OVRAError(ovra::error::InvalidParameters{
        std::format("seconds must be between 0 and {}, got {}", ovra::agents::plain_decimal(ovra::agents::max_sleep_seconds),
                    ovra::agents::plain_decimal(seconds))})));
  {
    // The sleep runs through SPI, read-only as long as the transaction has no id, so pausing does
    // not give it one.
    const ovra::pg::SpiParam params[] = {{FLOAT8OID, Float8GetDatum(seconds)}};
    ovra::pg::Spi spi;
    if (int rc = spi.execute("SELECT pg_catalog.pg_sleep($1)", params, ovra::agents::no_xid()); rc < 0)
      return std::unexpected(ovra::pg::ErrorValue(ovra::OVRAError(ovra::pg::SpiError::result(SPI_result_code_string(rc)))));
  }
  ovra::json::Value out = ovra::json::Value::object();
  // Reports the seconds asked for, not a measured time.
  out["slept_seconds"] = seconds;
  return ovra::pg::value_to_jsonb(out);
}
