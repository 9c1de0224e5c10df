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

// Runs the statement that `prepare` gives, contained, as `role` when given (the current user must
// be allowed to set it) else as the current user, with SECURITY_LOCAL_USERID_CHANGE so that the
// statement cannot change its identity; the caller's identity is back on every path. The value of
// its single row, none for no row or NULL. A role that does not exist or may not be set is a
// Generic error, a statement's failure a ToolError.
std::expected<std::optional<json::Value>, OVRAError> invoke_sql_tool(
    pg::Spi& spi, const std::function<std::expected<ToolStatement, OVRAError>()>& prepare,
    const std::optional<std::string>& role, Access access);

// The SPI connection of a run of calls, and the statements it has already checked: the check
// reads only the text, so a tool called again is not parsed twice.
struct ToolSession {
  pg::Spi spi;
  std::unordered_map<std::string, std::string> checked;  // positional statement to its wrapped form
};

// One call, on the server thread: a native tool first, then a SQL tool, else "tool '{}' not found".
ToolResult invoke_tool(ToolSession& session, std::string_view name, const json::Value& arguments,
                       const std::optional<std::string>& role);

// One result per call, in call order; a failed call is a ToolError with the display text of its
// error and never ends the batch. Calls that `tool_types` names "mcp_tool" are the MCP client's.
std::vector<ToolResult> invoke_tool_batch(std::span<const model::ToolCall> calls, const ToolTypes& tool_types,
                                          const std::optional<std::string>& role);

}  // namespace ovra::tools
