// Tool calls on the server thread: native tools over the extension's own functions and views, SQL
// tools from ovra.sql_tool_registry, each statement contained in a subtransaction under the
// caller's identity (or a role it may set), and the batch that runs a model answer's calls.
#pragma once

#include "error.hpp"
#include "model/capability/tooled.hpp"
#include "tools/native/invocation.hpp"

#include "pg/spi.hpp"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovra::tools {

// One call's result: a JSON value (native and SQL tools: an array of row objects) or its error.
using ToolResult = std::expected<json::Value, OVRAError>;

// Tool name to its `tool_type` in ovra.tools, for the tools offered in a turn; only "mcp_tool" is
// looked at.
using ToolTypes = std::map<std::string, std::string, std::less<>>;

// The SQL value of one native binding, with its type. InvalidParameters for a value of the wrong
// JSON kind, or for a text holding U+0000; a value the server refuses (a jsonb it cannot store,
// text it cannot convert) raises its error.
std::expected<pg::SpiParam, OVRAError> native_binding_to_datum(const NativeBinding& binding);

// A statement that yields one JSONB value and its parameters, made inside the contained run so that
// the server sees the model's values only there.
struct ToolStatement {
  std::string sql;
  std::vector<pg::SpiParam> params;
};

// Whether a statement's work is kept: read-only statements run with transaction_read_only on and
// their subtransaction is always rolled back.
enum class Access { read_write, read_only };

// The plans of the statements a run of calls has run, kept (SPI_keepplan) for the length of the
// run and freed with it, by the user that ran them, their parameter types and their text: a tool
// called again is neither parsed nor planned again. The server's plan cache analyses a kept plan
// again when a table it reads or the search_path changes, and rights are checked at each run.
class StatementPlans {
 public:
  StatementPlans() = default;
  ~StatementPlans();
  StatementPlans(const StatementPlans&) = delete;
  StatementPlans& operator=(const StatementPlans&) = delete;

  // Runs `statement` as the current user, through its kept plan (prepared now when new); returns
  // the SPI result code. A statement past the size the run keeps, or a run that keeps enough
  // plans already, is run unprepared. A server error is thrown as pg::ServerError.
  int execute(pg::Spi& spi, const ToolStatement& statement);

 private:
  std::unordered_map<std::string, SPIPlanPtr> plans_;
};

// Runs the statement that `prepare` gives, contained, as `role` when given (the current user must
// be allowed to set it) else as the current user, with SECURITY_LOCAL_USERID_CHANGE so that the
// statement cannot change its identity; the caller's identity is back on every path. `plans`, when
// given, keeps the statement's plan for the next call. The value of its single row, none for no row
// or NULL. A role that does not exist or may not be set is a Generic error, a statement's failure
// a ToolError.
std::expected<std::optional<json::Value>, OVRAError> invoke_sql_tool(
    pg::Spi& spi, const std::function<std::expected<ToolStatement, OVRAError>()>& prepare,
    const std::optional<std::string>& role, Access access, StatementPlans* plans = nullptr);

// A SQL tool's row of ovra.sql_tool_registry.
struct SqlToolRow {
  std::string query_text;
  std::optional<std::string> execution_role;
  bool read_only = false;
};

// The SPI connection of a run of calls and what it has learnt so far: the statements it has already
// checked (the check reads only the text, so a tool called again is not parsed twice), their plans,
// and the registry rows it has read. A row is read again once the command counter has moved since
// (a call wrote something, which may have been the registry), so the run sees its own changes as
// it did when it read the registry for every call.
struct ToolSession {
  struct KnownTool {
    std::optional<SqlToolRow> row;  // none: no SQL tool of that name
    CommandId read_at = InvalidCommandId;
  };

  pg::Spi spi;
  std::unordered_map<std::string, std::string> checked;  // positional statement to its wrapped form
  StatementPlans plans;
  std::unordered_map<std::string, KnownTool> tools;  // by name
};

// One call, on the server thread: a native tool first, then a SQL tool, else "tool '{}' not found".
ToolResult invoke_tool(ToolSession& session, std::string_view name, const json::Value& arguments,
                       const std::optional<std::string>& role);

// One result per call, in call order; a failed call is a ToolError with the display text of its
// error and never ends the batch. Calls that `tool_types` names "mcp_tool" are the MCP client's.
std::vector<ToolResult> invoke_tool_batch(std::span<const model::ToolCall> calls, const ToolTypes& tool_types,
                                          const std::optional<std::string>& role);

}  // namespace ovra::tools
