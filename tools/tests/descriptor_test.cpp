// Model tool descriptors: the SQL-type mapping by whole names, skipped and repeated parameters, and
// MCP schemas passed through.
#include "tools/descriptor.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

using json::Value;

// Checks how a tool row becomes the descriptor a model sees. The helper builds a row named "t" and
// converts it, so a test varies just the tool type, the parameters and the description. Rows of
// type sql_tool and native_tool get a schema built from their parameter list, while mcp_tool rows
// carry a schema of their own.
Value descriptor_of(std::string tool_type, std::optional<Value> params, std::optional<std::string> description = "d") {
  return tool_row_to_mcp_descriptor(ToolRow{"t", std::move(description), std::move(tool_type), std::move(params), true});
}

TEST(JsonSchemaType, MatchesWholeNamesAfterFoldingAsciiCase) {
  // The whole string has to match: int gives integer, but int4 and "integer " with a trailing
  // blank fall back to string. A "[]" suffix gives array whatever the element type, and unknown or
  // empty names give string.
  struct Case {
    std::string_view sql_type, schema_type;
  } cases[] = {
      {"BIGINT", "integer"},    {"int", "integer"},          {"SmallInt", "integer"}, {"int4", "string"},
      {"integer ", "string"},   {" integer", "string"},      {"float", "number"},     {"float8", "string"},
      {"Double Precision", "number"}, {"NUMERIC", "number"}, {"bool", "boolean"},     {"JSONB", "object"},
      {"object", "object"},     {"text[]", "array"},         {"bigint[]", "array"},   {"ARRAY", "array"},
      {"text", "string"},       {"varchar(10)", "string"},   {"", "string"},          {"bytes (base64-encoded)", "string"},
      {"\xC3\x89NUM", "string"},  // only A to Z fold
  };
  for (const auto& c : cases) EXPECT_EQ(json_schema_type(c.sql_type), c.schema_type) << '"' << c.sql_type << '"';
}

TEST(ToolDescriptor, SqlToolParametersBecomeAnObjectSchema) {
  Value params = Value::parse(R"([{"name": "id", "type": "BIGINT", "description": "row id"}])");
  // This comparison ignores the order of keys; the dump below is what pins it.
  EXPECT_EQ(descriptor_of("sql_tool", params), Value::parse(R"({
    "name": "t", "description": "d",
    "inputSchema": {"type": "object", "properties": {"id": {"type": "integer", "description": "row id"}}, "required": ["id"]}
  })"));
  // Keys in ascending order at every level when written out.
  EXPECT_EQ(descriptor_of("native_tool", params).dump(),
            R"({"description":"d","inputSchema":{"properties":{"id":{"description":"row id","type":"integer"}},)"
            R"("required":["id"],"type":"object"},"name":"t"})");
}

TEST(ToolDescriptor, SkipsElementsWithoutStringNameAndTypeAndLetsALaterNameWin) {
  // Only the two "a" elements and "e" have both a string name and a string type. A description
  // that is absent or not a string, such as 7, becomes empty instead of dropping the element.
  Value params = Value::parse(R"([
    {"name": "a", "type": "text"},
    {"name": "b"},
    {"name": "c", "type": 5, "description": "x"},
    {"type": "int", "description": "no name"},
    "not an object",
    {"name": "a", "type": "int4", "description": 7},
    {"name": "e", "type": "text[]", "description": "list"}
  ])");
  Value schema = descriptor_of("sql_tool", params)["inputSchema"];
  EXPECT_EQ(schema["properties"], Value::parse(R"({
    "a": {"type": "string", "description": ""},
    "e": {"type": "array", "description": "list"}
  })"));
  // Properties hold one entry per name, but required gets one per accepted element, so "a" is
  // listed twice.
  EXPECT_EQ(schema["required"], Value::parse(R"(["a", "a", "e"])"));
}

TEST(ToolDescriptor, NoParametersGiveEmptyPropertiesAndRequired) {
  // No value, an empty array and an object in place of an array all count as no parameters.
  for (const auto& params : {std::optional<Value>(), std::optional<Value>(Value::array()), std::optional<Value>(Value::object())}) {
    EXPECT_EQ(descriptor_of("sql_tool", params)["inputSchema"],
              Value::parse(R"({"type": "object", "properties": {}, "required": []})"));
  }
}

TEST(ToolDescriptor, McpSchemaIsPassedThroughAndANullOneIsAnEmptyObjectSchema) {
  // Unlike the schema built for a SQL tool, this default has no "required" member.
  EXPECT_EQ(descriptor_of("mcp_tool", std::nullopt)["inputSchema"], Value::parse(R"({"type": "object", "properties": {}})"));
  Value schema = Value::parse(R"({"type": "object", "properties": {"q": {"type": "string"}}, "additionalProperties": false})");
  EXPECT_EQ(descriptor_of("mcp_tool", schema)["inputSchema"], schema);
  // Even an array, which is no schema at all, goes through unchecked.
  EXPECT_EQ(descriptor_of("mcp_tool", Value::parse(R"([1, 2])"))["inputSchema"], Value::parse(R"([1, 2])"));
}

TEST(ToolDescriptor, NullDescriptionIsEmpty) {
  // The null has to be passed explicitly, since the helper's default is "d".
  EXPECT_EQ(descriptor_of("mcp_tool", std::nullopt, std::nullopt)["description"], "");
}

}  // namespace
}  // namespace ovra::tools
