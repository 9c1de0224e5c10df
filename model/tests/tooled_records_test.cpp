// The tool-calling records read from JSON values and text: object and array forms, defaults,
// required fields, repeated keys and the token counts' range.
#include "common/json/text.hpp"
#include "model/capability/tooled.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ovra::model;
using ovra::json::Value;

// Checks how tool calls and tooled responses are read from JSON and written back, mostly by tables
// that pair a JSON text with the record or the exact error message it must give. The readers take
// a list, so each helper or loop wraps its one record in brackets and looks at the first element.
// Error texts are compared whole, so rewording a message in the readers breaks these tests. The
// tests share no state and can run in any order.
Value parse(std::string_view text) { return ovra::json::parse(text).value(); }

// A response read from JSON text, or the reader's message.
std::variant<TooledResponse, std::string> response(std::string_view text) {
  // The text is spliced in as one element, so `"hi"` becomes `["hi"]`, and a refusal is about the
  // record, not about the list.
  auto list = tooled_responses_from_value(parse("[" + std::string(text) + "]"));
  if (!list) return list.error().text();
  return list->at(0);
}

TEST(TooledResponse, ReadsObjectAndArrayForms) {
  auto call = ToolCall{"x", parse(R"({"a": 1})")};
  struct Case {
    std::string_view json;
    TooledResponse want;
  };
  // The array form is positional: response, tool_calls, tokens_in, tokens_out, error. A short
  // array leaves the rest at their defaults, null in an optional field means unset, and an
  // undefined key such as `id` is skipped.
  const Case cases[] = {
      {R"({"response": "hi"})", {.response = "hi"}},
      {R"({"response": "hi", "tool_calls": []})", {.response = "hi"}},
      {R"({"response": "", "tool_calls": [{"name": "x", "arguments": {"a": 1}}], "tokens_in": 3,
           "tokens_out": null, "error": "e", "id": 9})",
       {.response = "", .tool_calls = {call}, .tokens_in = 3, .error = "e"}},
      {R"({"response": "hi", "tokens_in": -2147483648, "tokens_out": 2147483647, "error": null})",
       {.response = "hi", .tokens_in = INT32_MIN, .tokens_out = INT32_MAX}},
      {R"(["hi", [], 3, 4, null])", {.response = "hi", .tokens_in = 3, .tokens_out = 4}},
      {R"(["hi"])", {.response = "hi"}},
      {R"(["hi", [["x", {"a": 1}]]])", {.response = "hi", .tool_calls = {call}}},
  };
  for (const auto& c : cases) {
    auto got = response(c.json);
    // The streamed std::get runs only when the assertion fails, which is when `got` holds the
    // message; on success it would throw.
    ASSERT_TRUE(std::holds_alternative<TooledResponse>(got)) << c.json << ": " << std::get<std::string>(got);
    EXPECT_EQ(std::get<TooledResponse>(got), c.want) << c.json;
  }
}

TEST(TooledResponse, Refusals) {
  // Leaving out `tool_calls` is fine, but null is not a list. The count -2147483649 is one below
  // the smallest 32-bit value, and 1.5 is refused rather than rounded.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"response": "hi", "tool_calls": null})", "invalid type: null, expected a sequence"},
      {R"({"tool_calls": []})", "missing field `response`"},
      {R"([])", "invalid length 0, expected struct TooledResponse with 5 elements"},
      {R"(["hi", [], 3, 4, null, 6])", "invalid length 6, expected fewer elements in array"},
      {R"({"response": "hi", "tokens_in": 3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"response": "hi", "tokens_out": -2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"response": "hi", "tokens_in": 1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"response": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"response": "hi", "error": 1})", "invalid type: integer `1`, expected a string"},
      {R"("hi")", "invalid type: string \"hi\", expected struct TooledResponse"},
  };
  for (const auto& [json, message] : cases) {
    auto got = response(json);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << json;
    EXPECT_EQ(std::get<std::string>(got), message) << json;
  }
}

TEST(ToolCall, ArgumentsStayAsWritten) {
  // Arguments may be any JSON value and are not interpreted: a string that contains JSON stays a
  // string, and an explicit null counts as present.
  const std::pair<std::string_view, Value> cases[] = {
      {R"({"name": "lookup", "arguments": "{\"id\": 1}"})", Value("{\"id\": 1}")},  // a string, not an object
      {R"({"name": "lookup", "arguments": null})", Value(nullptr)},
      {R"({"name": "a", "arguments": {}, "id": "call_1"})", Value::object()},
      {R"(["lookup", {"id": 1}])", parse(R"({"id": 1})")},
      {R"({"name": "n", "arguments": [1, true, 2.5]})", parse("[1, true, 2.5]")},
  };
  for (const auto& [json, arguments] : cases) {
    auto calls = tool_calls_from_value(parse("[" + std::string(json) + "]"));
    ASSERT_TRUE(calls) << json << ": " << calls.error().text();
    EXPECT_EQ(calls->at(0).arguments, arguments) << json;
  }
}

TEST(ToolCall, Refusals) {
  // Both fields are required in either form. Missing `arguments` is an error here, unlike the null
  // accepted above.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["lookup"])", "invalid length 1, expected struct ToolCall with 2 elements"},
      {R"({"name": "lookup"})", "missing field `arguments`"},
      {R"({"arguments": {}})", "missing field `name`"},
      {R"({"name": 1, "arguments": {}})", "invalid type: integer `1`, expected a string"},
      {R"(["a", 1, 2])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [json, message] : cases) {
    auto calls = tool_calls_from_value(parse("[" + std::string(json) + "]"));
    ASSERT_FALSE(calls) << json;
    EXPECT_EQ(calls.error().text(), message) << json;
  }
  // The first element that fails fails the list.
  EXPECT_FALSE(tool_calls_from_value(parse(R"([{"name": "a", "arguments": 1}, {"name": "b"}])")));
  // A lone record is refused even though it is valid by itself, because the top level must be a
  // list.
  EXPECT_FALSE(tool_calls_from_value(parse(R"({"name": "a", "arguments": 1})")));
}

TEST(ToolCall, FromTextRefusesARepeatedKey) {
  auto twice = tool_calls_from_text(R"([{"name": "a", "name": "b", "arguments": 1}])");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "duplicate field `name`");
  // A repeated key that the record does not define is skipped like any other.
  auto extra = tool_calls_from_text(R"([{"name": "a", "arguments": 1, "id": 1, "id": 2}])");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->at(0), (ToolCall{"a", Value(1)}));
  // The closing bracket is missing, so the text is refused although its one record is complete.
  EXPECT_FALSE(tool_calls_from_text("[{\"name\": \"a\", \"arguments\": 1}"));
}

TEST(TooledResponse, WritesWithoutUnsetFields) {
  TooledResponse r{.response = "r", .tool_calls = {{"x", Value(1)}}, .tokens_out = 2};
  // The dump is compared as text, so key order matters too. The unset tokens_in and error are left
  // out instead of being written as null.
  EXPECT_EQ(ovra::json::to_value(r).dump(),
            R"({"response":"r","tokens_out":2,"tool_calls":[{"arguments":1,"name":"x"}]})");
  // Reading the output back must give an equal record, so a field left out on writing has to read
  // as unset.
  EXPECT_EQ(tooled_responses_from_value(Value::array({ovra::json::to_value(r)})).value().at(0), r);
}

}  // namespace
