// Tool parameter lists: reading with the reader's messages, and the SQL array literal.
#include "tools/params.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

using json::Value;

// Covers the path from a JSON parameter list to ToolParam values and on to an SQL array literal.
// Parsing and rendering are first checked apart, then together through tool_params_sql_literal,
// which also takes an absent list. Errors are compared by their full text, so a change of wording
// in the parser fails here.
TEST(ParseToolParams, ReadsAnArrayOfObjectsInOrderIgnoringOtherMembers) {
  auto params = parse_tool_params(Value::parse(R"([
    {"name": "id", "type": "INT", "description": "row id", "extra": 1},
    {"name": "q", "type": "", "description": "it's"}
  ])"));
  ASSERT_TRUE(params) << params.error().text;
  // The empty type is kept as it stands: a field has to be present and a string, but may be empty.
  EXPECT_EQ(*params, (std::vector<ToolParam>{{"id", "INT", "row id"}, {"q", "", "it's"}}));
  EXPECT_EQ(parse_tool_params(Value::array()).value(), std::vector<ToolParam>{});
}

TEST(ParseToolParams, RefusesWithTheSpecificationMessage) {
  struct Case {
    const char* json;
    std::string_view message;
  } cases[] = {
      {"{}", "invalid tool parameter specification: invalid type: map, expected a sequence"},
      {"null", "invalid tool parameter specification: invalid type: null, expected a sequence"},
      {R"([{"name": "id", "type": "INT"}])", "invalid tool parameter specification: missing field `description`"},
      {R"([{"name": "id", "type": "INT", "description": null}])",
       "invalid tool parameter specification: invalid type: null, expected a string"},
      {R"([{"name": 1, "type": "INT", "description": "d"}])",
       "invalid tool parameter specification: invalid type: integer `1`, expected a string"},
      {R"(["id"])", "invalid tool parameter specification: invalid type: string \"id\", expected struct ToolParam"},
      {R"([{"name": "a\u0000b", "type": "INT", "description": "d"}])", "tool parameter fields must not contain a NUL byte"},
      {R"([{"name": "a", "type": "INT", "description": "\u0000"}])", "tool parameter fields must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    auto params = parse_tool_params(Value::parse(c.json));
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(params) << c.json;
    EXPECT_EQ(params.error().text, c.message) << c.json;
  }
}

TEST(ToolParamsSqlArray, QuotesEveryFieldAndDoublesItsQuotes) {
  EXPECT_EQ(render_tool_params_sql_array({}), "ARRAY[]::ovra.ToolParam[]");
  // Each quote inside a field is doubled and the field is then wrapped in a pair, so the two-quote
  // type becomes six quotes: four inside and two around. A backslash is copied unchanged, and the
  // quote after it is doubled like the others.
  EXPECT_EQ(render_tool_params_sql_array({{"id", "INT", "row's id"}, {"o'k", "''", "x\\'); DROP TABLE t; --"}}),
            "ARRAY[ROW('id', 'INT', 'row''s id')::ovra.ToolParam, "
            "ROW('o''k', '''''', 'x\\''); DROP TABLE t; --')::ovra.ToolParam]");
}

TEST(ToolParamsSqlLiteral, AbsentIsEmptyAndErrorsPassThrough) {
  EXPECT_EQ(tool_params_sql_literal(std::nullopt).value(), "ARRAY[]::ovra.ToolParam[]");
  EXPECT_EQ(tool_params_sql_literal(Value::parse(R"([{"name": "a", "type": "b", "description": "c"}])")).value(),
            "ARRAY[ROW('a', 'b', 'c')::ovra.ToolParam]");
  // An empty object is refused, unlike an absent list, which gives the empty array above.
  EXPECT_EQ(tool_params_sql_literal(Value::object()).error().text,
            "invalid tool parameter specification: invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace ovra::tools
