// Tool descriptors for models, in the Model Context Protocol's shape: {name, description,
// inputSchema}. Native and SQL tools list (name, SQL type, description) parameters, which become a
// JSON Schema object; an MCP tool's own schema is passed through.
#pragma once

#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools {

// One row of the view ovra.tools.
struct ToolRow {
  std::string name;
  std::optional<std::string> description;
  std::string tool_type;  // "native_tool", "sql_tool" or "mcp_tool"
  std::optional<json::Value> params;
  bool read_only = false;
};

// The JSON Schema type of a SQL type name, by whole (ASCII case-folded) names: int4, varchar(10) or
// "int " are "string".
std::string_view json_schema_type(std::string_view sql_type);

// The descriptor; every object's keys in ascending order. Cannot fail: malformed parameters are
// left out.
json::Value tool_row_to_mcp_descriptor(const ToolRow& row);

}  // namespace ovra::tools
