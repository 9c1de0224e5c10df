// Tool rows to model tool descriptors.
#include "tools/descriptor.hpp"

#include "common/text/unicode.hpp"

namespace ovra::tools {

// The returned view points at a string literal, so it outlives the local folded copy. Names match
// whole: "BIGINT" gives "integer", while "numeric(10,2)" falls through to "string".
std::string_view json_schema_type(std::string_view sql_type) {
  const std::string type = text::ascii_lower(sql_type);
  if (type.empty()) return "string";
  auto among = [&](auto... names) { return ((type == names) || ...); };
  if (among("int", "integer", "bigint", "smallint")) return "integer";
  if (among("real", "float", "double", "numeric", "decimal", "double precision")) return "number";
  if (among("bool", "boolean")) return "boolean";
  if (among("json", "jsonb", "object")) return "object";
  // Reached only after the whole-name lists, which no bracketed name matches: "integer[]" ends
  // here as "array", its element type dropped.
  if (type.ends_with("[]") || type == "array") return "array";
  return "string";
}

json::Value tool_row_to_mcp_descriptor(const ToolRow& row) {
  json::Value schema;
  if (row.tool_type == "mcp_tool") {
    schema = row.params ? *row.params : json::Value{{"type", "object"}, {"properties", json::Value::object()}};
  } else {
    json::Value properties = json::Value::object();
    json::Value required = json::Value::array();
    // Params that are absent or not an array leave both containers empty, which still makes a
    // valid object schema. A malformed entry is skipped alone.
    if (row.params && row.params->is_array()) {
      for (const auto& param : *row.params) {
        if (!param.is_object()) continue;
        auto name = param.find("name");
        auto type = param.find("type");
        if (name == param.end() || !name->is_string() || type == param.end() || !type->is_string()) continue;
        auto description = param.find("description");
        const std::string& key = name->get_ref<const std::string&>();
        properties[key] = {{"type", json_schema_type(type->get_ref<const std::string&>())},
                           {"description", description != param.end() && description->is_string() ? *description : ""}};
        // A parameter that is kept is also required, since nothing read here marks one optional:
        // {"name":"n","type":"bigint"} yields property n of type integer with an empty
        // description, and "n" in required.
        required.push_back(key);
      }
    }
    schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  }
  return {{"name", row.name}, {"description", row.description.value_or("")}, {"inputSchema", std::move(schema)}};
}

}  // namespace ovra::tools
