// Tool parameter lists: the JSON form users give (an array of {name, type, description}) and the
// SQL array literal of ovra.ToolParam that stands for one in a statement.
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ovra::tools {

// One parameter of a SQL tool, or one field of its result hint. `type` is the author's free text,
// usually a SQL type name.
struct ToolParam {
  std::string name;
  std::string type;
  std::string description;

  bool operator==(const ToolParam&) const = default;

  static auto json_record() {
    return json::record("ToolParam", json::required("name", &ToolParam::name), json::required("type", &ToolParam::type),
                        json::required("description", &ToolParam::description));
  }
};

struct ParamError {
  std::string text;
  const std::string& message() const noexcept { return text; }
};

// A JSON array of parameter objects; other members of an element are ignored. Fails with
// "invalid tool parameter specification: {}" (the JSON reader's message) or "tool parameter fields
// must not contain a NUL byte".
std::expected<std::vector<ToolParam>, ParamError> parse_tool_params(const json::Value& value);

// ARRAY[ROW('name', 'type', 'description')::ovra.ToolParam, ...], every quote of a field doubled;
// ARRAY[]::ovra.ToolParam[] for an empty list.
std::string render_tool_params_sql_array(const std::vector<ToolParam>& params);

// The literal of an optional JSON list: none gives the empty array.
std::expected<std::string, ParamError> tool_params_sql_literal(const std::optional<json::Value>& value);

}  // namespace ovra::tools
