// Native and SQL tool calls, and phase 2 of the batch. Every value a model sends is bound; names
// written into statements come from the catalogue or are the stored tool statement itself.
#include "tools/invocation.hpp"

#include "sql_check/sql_check.hpp"
#include "tools/containment.hpp"
#include "tools/mcp.hpp"
#include "tools/placeholders.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/guc.h"
}

#include <format>

namespace ovra::tools {

namespace {

OVRAError invalid(std::string text) { return error::InvalidParameters{std::move(text)}; }

constexpr std::string_view nul_in_text = "text parameter must not contain a NUL character";

// A text value for the server: never one holding U+0000, which a text cannot store.
std::expected<Datum, OVRAError> text_value(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(invalid(std::string(nul_in_text)));
  return pg::text_result(text);
}

// The statement's user id and security context for the length of a scope: the tool's role (or the
// current user) with SECURITY_LOCAL_USERID_CHANGE, so SET ROLE and SET SESSION AUTHORIZATION inside
// the statement fail; the caller's are back when the scope ends, however it ends.
class Identity {
 public:
  explicit Identity(Oid user) {
    GetUserIdAndSecContext(&saved_user_, &saved_context_);
    SetUserIdAndSecContext(user == InvalidOid ? saved_user_ : user, saved_context_ | SECURITY_LOCAL_USERID_CHANGE);
  }
  ~Identity() { SetUserIdAndSecContext(saved_user_, saved_context_); }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

 private:
  Oid saved_user_ = InvalidOid;
  int saved_context_ = 0;
};

// The role a statement runs as: InvalidOid for the current user.
std::expected<Oid, OVRAError> resolve_role(const std::optional<std::string>& role) {
  if (!role) return InvalidOid;
  const char* name = role->c_str();
  const Oid oid = pg::call([name] { return get_role_oid(name, true); });
  if (oid == InvalidOid) return std::unexpected(error::Generic{std::format("role \"{}\" does not exist", *role)});
  const bool allowed = pg::call([oid] { return member_can_set_role(GetUserId(), oid); });
  if (!allowed) return std::unexpected(error::Generic{std::format("permission denied to set role \"{}\"", *role)});
  return oid;
}

// A SQL tool's parameter as text (booleans as boolean): the statement casts what it needs.
std::expected<pg::SpiParam, OVRAError> sql_tool_param(const json::Value& value) {
  if (value.is_null()) return pg::SpiParam{TEXTOID, Datum(0), true};
  if (value.is_boolean()) return pg::SpiParam{BOOLOID, BoolGetDatum(value.get<bool>())};
  if (value.is_string()) {
    auto text = text_value(value.get_ref<const std::string&>());
    if (!text) return std::unexpected(std::move(text.error()));
    return pg::SpiParam{TEXTOID, *text};
  }
  // Numbers as their decimal text, arrays and objects as compact JSON (U+0000 escaped).
  auto text = text_value(value.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  if (!text) return std::unexpected(std::move(text.error()));
  return pg::SpiParam{TEXTOID, *text};
}

std::optional<std::string> text_column(HeapTuple row, TupleDesc desc, int column) {
  bool is_null = false;
  const Datum value = pg::call([&] { return SPI_getbinval(row, desc, column, &is_null); });
  if (is_null) return std::nullopt;
  return std::string(pg::varlena_view(value));
}

std::expected<std::optional<SqlToolRow>, OVRAError> read_sql_tool(ToolSession& session, std::string_view name) {
  // Prepared once per process and kept. The plan cache analyses it again when the table or the
  // search_path changes; rights are checked at each run.
  static SPIPlanPtr sql_tool_plan = nullptr;
  if (!sql_tool_plan) {
    Oid types[] = {TEXTOID};
    SPIPlanPtr prepared = pg::call([&types] {
      return SPI_prepare("SELECT query_text, execution_role, read_only FROM ovra.sql_tool_registry WHERE name = $1", 1, types);
    });
    if (!prepared) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(SPI_result))));
    if (pg::call([prepared] { return SPI_keepplan(prepared); }) != 0)
      return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(SPI_result))));
    sql_tool_plan = prepared;
  }
  Datum values[] = {pg::text_datum(name)};
  SPIPlanPtr plan = sql_tool_plan;
  const MemoryContext current = CurrentMemoryContext;
  const int rc = pg::call([plan, &values] { return SPI_execute_plan(plan, values, nullptr, false, 1); });
  MemoryContextSwitchTo(current);
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  if (session.spi.rows() == 0) return std::nullopt;
  SPITupleTable* table = SPI_tuptable;
  auto row = session.spi.in_own_memory([&] {
    SqlToolRow out;
    out.query_text = text_column(table->vals[0], table->tupdesc, 1).value_or("");
    out.execution_role = text_column(table->vals[0], table->tupdesc, 2);
    bool is_null = false;
    const Datum read_only = pg::call([&] { return SPI_getbinval(table->vals[0], table->tupdesc, 3, &is_null); });
    out.read_only = !is_null && DatumGetBool(read_only);
    return out;
  });
  pg::call([table] { SPI_freetuptable(table); });
  return row;
}

// The registry row of `name`, read once per run of calls until a call writes.
std::expected<std::optional<SqlToolRow>, OVRAError> find_sql_tool(ToolSession& session, std::string_view name) {
  const CommandId now = GetCurrentCommandId(false);
  const std::string key(name);
  if (auto known = session.tools.find(key); known != session.tools.end() && known->second.read_at == now)
    return known->second.row;
  auto row = read_sql_tool(session, name);
  if (!row) return row;
  session.tools.insert_or_assign(key, ToolSession::KnownTool{*row, now});
  return row;
}

// The wrapped statement of a SQL tool and its parameters; the check and the values are the
// statement's work, inside its containment.
// Statements up to this size are remembered once checked.
constexpr std::size_t checked_statement_limit = 64 * 1024;

std::expected<ToolStatement, OVRAError> sql_tool_statement(ToolSession& session, const PositionalStatement& positional) {
  ToolStatement out;
  if (auto known = session.checked.find(positional.sql); known != session.checked.end()) {
    out.sql = known->second;
  } else {
    auto statement = sql_check::validate_invocable_as_tool(positional.sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    out.sql = std::format("WITH t AS ({}\n) SELECT coalesce(pg_catalog.jsonb_agg(pg_catalog.row_to_json(t.*)), '[]'::pg_catalog.jsonb) FROM t", *statement);
    if (positional.sql.size() <= checked_statement_limit) session.checked.emplace(positional.sql, out.sql);
  }
  out.params.reserve(positional.values.size());
  for (const json::Value& value : positional.values) {
    auto param = sql_tool_param(value);
    if (!param) return std::unexpected(std::move(param.error()));
    out.params.push_back(*param);
  }
  return out;
}

std::expected<ToolStatement, OVRAError> native_statement(const NativeInvocationPlan& plan) {
  ToolStatement out{plan.sql, {}};
  out.params.reserve(plan.bindings.size());
  for (const NativeBinding& binding : plan.bindings) {
    auto param = native_binding_to_datum(binding);
    if (!param) return std::unexpected(std::move(param.error()));
    out.params.push_back(*param);
  }
  return out;
}

ToolResult or_empty_array(std::expected<std::optional<json::Value>, OVRAError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return json::Value::array();
  return std::move(**value);
}

bool is_mcp_call(const ToolTypes& tool_types, std::string_view name) {
  if (tool_types.empty()) return false;
  auto type = tool_types.find(name);
  return type != tool_types.end() && type->second == "mcp_tool";
}

// The plans one run of calls keeps at most (a statement longer than checked_statement_limit is
// never kept): a run over more distinct statements runs the rest unprepared.
constexpr std::size_t kept_plan_limit = 256;

}  // namespace

StatementPlans::~StatementPlans() {
  // Freeing a kept plan raises nothing; this may run while an error unwinds the batch.
  for (auto& [key, plan] : plans_) (void)SPI_freeplan(plan);
}

int StatementPlans::execute(pg::Spi& spi, const ToolStatement& statement) {
  std::string key = std::to_string(GetUserId());
  for (const pg::SpiParam& param : statement.params) key += std::format(",{}", param.type);
  key += '\n';
  key += statement.sql;
  SPIPlanPtr plan = nullptr;
  const MemoryContext current = CurrentMemoryContext;
  if (auto known = plans_.find(key); known != plans_.end()) {
    plan = known->second;
  } else if (plans_.size() < kept_plan_limit && statement.sql.size() <= checked_statement_limit) {
    std::vector<Oid> types;
    types.reserve(statement.params.size());
    for (const pg::SpiParam& param : statement.params) types.push_back(param.type);
    const char* sql = statement.sql.c_str();
    const int n = static_cast<int>(types.size());
    Oid* t = types.data();
    SPIPlanPtr prepared = pg::call([=] { return SPI_prepare(sql, n, t); });
    MemoryContextSwitchTo(current);
    if (!prepared) return SPI_result;
    if (pg::call([prepared] { return SPI_keepplan(prepared); }) != 0) {
      (void)SPI_freeplan(prepared);
      return SPI_ERROR_ARGUMENT;
    }
    plan = plans_.emplace(std::move(key), prepared).first->second;
  }
  if (!plan) return spi.execute(statement.sql.c_str(), statement.params);
  std::vector<Datum> values;
  std::vector<char> nulls;
  values.reserve(statement.params.size());
  nulls.reserve(statement.params.size());
  for (const pg::SpiParam& param : statement.params) {
    values.push_back(param.value);
    nulls.push_back(param.is_null ? 'n' : ' ');
  }
  Datum* v = values.data();
  const char* z = nulls.data();
  // SPI returns with its procedure context current again.
  const int rc = pg::call([=] { return SPI_execute_plan(plan, v, z, false, 0); });
  MemoryContextSwitchTo(current);
  return rc;
}

std::expected<pg::SpiParam, OVRAError> native_binding_to_datum(const NativeBinding& binding) {
  auto value = native_value(binding);
  if (!value) return std::unexpected(invalid(std::move(value.error())));
  return std::visit(
      [](auto& v) -> std::expected<pg::SpiParam, OVRAError> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          auto text = text_value(v);
          if (!text) return std::unexpected(std::move(text.error()));
          return pg::SpiParam{TEXTOID, *text};
        } else if constexpr (std::is_same_v<T, bool>) {
          return pg::SpiParam{BOOLOID, BoolGetDatum(v)};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return pg::SpiParam{INT8OID, Int64GetDatum(v)};
        } else if constexpr (std::is_same_v<T, double>) {
          return pg::SpiParam{FLOAT8OID, Float8GetDatum(v)};
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::vector<Datum> elements;
          elements.reserve(v.size());
          for (const std::string& s : v) {
            auto text = text_value(s);
            if (!text) return std::unexpected(std::move(text.error()));
            elements.push_back(*text);
          }
          Datum* data = elements.data();
          const int n = static_cast<int>(elements.size());
          return pg::SpiParam{TEXTARRAYOID, pg::call([=] { return PointerGetDatum(construct_array_builtin(data, n, TEXTOID)); })};
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          std::vector<Datum> elements;
          elements.reserve(v.size());
          for (std::int64_t n : v) elements.push_back(Int64GetDatum(n));
          Datum* data = elements.data();
          const int n = static_cast<int>(elements.size());
          return pg::SpiParam{INT8ARRAYOID, pg::call([=] { return PointerGetDatum(construct_array_builtin(data, n, INT8OID)); })};
        } else if constexpr (std::is_same_v<T, json::Value>) {
          return pg::SpiParam{JSONBOID, pg::value_to_jsonb(v)};
        } else {
          return pg::SpiParam{BYTEAOID, pg::text_datum(v.bytes)};
        }
      },
      *value);
}

std::expected<std::optional<json::Value>, OVRAError> invoke_sql_tool(
    pg::Spi& spi, const std::function<std::expected<ToolStatement, OVRAError>()>& prepare,
    const std::optional<std::string>& role, Access access, StatementPlans* plans) {
  auto user = resolve_role(role);
  if (!user) return std::unexpected(std::move(user.error()));
  const bool read_only = access == Access::read_only;
  return run_contained(
      [&]() -> std::expected<std::optional<json::Value>, OVRAError> {
        if (read_only) set_transaction_read_only();
        auto statement = prepare();
        if (!statement) return std::unexpected(std::move(statement.error()));
        const Identity identity(*user);
        const int rc = plans ? plans->execute(spi, *statement) : spi.execute(statement->sql.c_str(), statement->params);
        if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
        SPITupleTable* table = SPI_tuptable;
        if (!table || spi.rows() == 0) return std::nullopt;
        // Read (and so copied out of the subtransaction's memory) before it is rolled back.
        auto value = spi.in_own_memory([&]() -> std::expected<std::optional<json::Value>, OVRAError> {
          bool is_null = false;
          const Datum datum = pg::call([&] { return SPI_getbinval(table->vals[0], table->tupdesc, 1, &is_null); });
          if (is_null) return std::nullopt;
          auto parsed = pg::jsonb_to_value(datum);
          if (!parsed) return std::unexpected(OVRAError(std::move(parsed.error())));
          return std::optional<json::Value>(std::move(*parsed));
        });
        pg::call([table] { SPI_freetuptable(table); });
        return value;
      },
      read_only ? OnSuccess::roll_back : OnSuccess::release);
}

ToolResult invoke_tool(ToolSession& session, std::string_view name, const json::Value& arguments,
                       const std::optional<std::string>& role) {
  pg::Spi& spi = session.spi;
  if (const NativeTool* tool = find_native_tool(name)) {
    auto plan = build_native_invocation(*tool, arguments);
    if (!plan) return std::unexpected(invalid(plan.error().message()));
    // What is shown to models as read-only is run read-only.
    return or_empty_array(invoke_sql_tool(spi, [&] { return native_statement(*plan); }, role,
                                          tool->read_only ? Access::read_only : Access::read_write, &session.plans));
  }
  auto row = find_sql_tool(session, name);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    const SqlToolRow& tool = **row;
    const std::optional<std::string>& effective_role = tool.execution_role ? tool.execution_role : role;
    const PositionalStatement positional = transform_named_placeholders(tool.query_text, arguments);
    return or_empty_array(invoke_sql_tool(spi, [&] { return sql_tool_statement(session, positional); }, effective_role,
                                          tool.read_only ? Access::read_only : Access::read_write, &session.plans));
  }
  // Neither native nor SQL: a cached MCP tool, called from this thread.
  auto call = resolve_mcp_call(spi, name, arguments);
  if (!call) return std::unexpected(std::move(call.error()));
  return call_mcp_tool(*call);
}

std::vector<ToolResult> invoke_tool_batch(std::span<const model::ToolCall> calls, const ToolTypes& tool_types,
                                          const std::optional<std::string>& role) {
  std::vector<std::optional<ToolResult>> slots(calls.size());
  if (calls.empty()) return {};
  // Phase 1: calls typed "mcp_tool" are resolved against the MCP tool cache and their requests
  // start at once on the tools runtime; a resolution error stays unwrapped.
  ToolSession session;
  McpCallBatch mcp;
  if (!tool_types.empty()) {
    std::vector<std::pair<std::size_t, ResolvedMcpCall>> prepared;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!is_mcp_call(tool_types, calls[i].name)) continue;
      pg::call([] { CHECK_FOR_INTERRUPTS(); });
      auto call = resolve_mcp_call(session.spi, calls[i].name, calls[i].arguments);
      if (call) prepared.emplace_back(i, std::move(*call));
      else slots[i] = std::unexpected(std::move(call.error()));
    }
    mcp.start(std::move(prepared));
  }
  // Phase 2: native and SQL tools, one after another. Each call's scratch goes with its own memory.
  const MemoryContext caller = CurrentMemoryContext;
  const MemoryContext scratch =
      pg::call([caller] { return AllocSetContextCreate(caller, "ovra tool call", ALLOCSET_DEFAULT_SIZES); });
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (slots[i] || is_mcp_call(tool_types, calls[i].name)) continue;
    pg::call([] { CHECK_FOR_INTERRUPTS(); });
    MemoryContextSwitchTo(scratch);
    ToolResult result = invoke_tool(session, calls[i].name, calls[i].arguments, role);
    MemoryContextSwitchTo(caller);
    pg::call([scratch] { MemoryContextReset(scratch); });
    if (result) slots[i] = std::move(result);
    else slots[i] = std::unexpected(OVRAError(error::ToolError{result.error().message()}));
  }
  // Phase 3: the MCP requests, awaited in the order they started.
  for (auto& [slot, result] : mcp.join()) slots[slot] = std::move(result);
  pg::call([scratch] { MemoryContextDelete(scratch); });
  std::vector<ToolResult> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace ovra::tools
