// Reading and writing tool parameter lists.
#include "tools/params.hpp"

namespace ovra::tools {

// Turns a JSON parameter list into SQL text: the value is read into ToolParam records, their
// fields are checked, and the records are written out as one array literal. A parse error skips
// the rendering and reaches the caller unchanged.
std::expected<std::vector<ToolParam>, ParamError> parse_tool_params(const json::Value& value) {
  auto params = json::from_value<std::vector<ToolParam>>(value);
  if (!params) return std::unexpected(ParamError{"invalid tool parameter specification: " + params.error().message()});
  for (const auto& p : *params)
    for (const std::string* field : {&p.name, &p.type, &p.description})
      if (field->find('\0') != std::string::npos) return std::unexpected(ParamError{"tool parameter fields must not contain a NUL byte"});
  return std::move(*params);
}

namespace {

void append_quoted(std::string& out, const std::string& text) {
  out += '\'';
  for (char c : text) {
    // Doubling keeps a quote from ending the literal: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::string render_tool_params_sql_array(const std::vector<ToolParam>& params) {
  if (params.empty()) return "ARRAY[]::ovra.ToolParam[]";
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    out += "ROW(";
    append_quoted(out, params[i].name);
    out += ", ";
    append_quoted(out, params[i].type);
    out += ", ";
    append_quoted(out, params[i].description);
    out += ")::ovra.ToolParam";
  }
  out += ']';
  return out;
}

std::expected<std::string, ParamError> tool_params_sql_literal(const std::optional<json::Value>& value) {
  // An absent list succeeds, while a JSON null held in the optional still goes through parsing.
  if (!value) return render_tool_params_sql_array({});
  return parse_tool_params(*value).transform(render_tool_params_sql_array);
}

}  // namespace ovra::tools
