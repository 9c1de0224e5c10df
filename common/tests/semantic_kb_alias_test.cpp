// Semantic aliases without a server: the strict reader of parameter lists and argument binding.
#include "common/json/text.hpp"
#include "common/semantic_kb/alias.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ovra::semantic_kb;
using ovra::json::Value;

// The result is dereferenced without a check, so pass only text that parses.
Value parse(std::string_view text) { return *ovra::json::parse(text); }

// A parameter may be an object or an array of exactly four values in the order name, param_type,
// description, enum_values. In an object the last two may be left out.
TEST(AliasParams, ReadsObjectsAndTheFourValueForm) {
  auto params = parse_alias_params(parse(R"([
    {"name": "customer_id", "param_type": "integer", "description": "The customer ID"},
    {"name": "status", "param_type": "string", "description": null, "enum_values": ["active", "O'Brien"]},
    {"name": "tags", "param_type": "string", "enum_values": []},
    ["limit", "integer", "at most", null]
  ])"));
  ASSERT_TRUE(params) << params.error().message();
  // A null or absent description is nullopt. For enum_values absent and empty differ: "tags" keeps
  // an empty list, while "customer_id" has none at all.
  const std::vector<AliasParam> expected{
      {"customer_id", "integer", "The customer ID", std::nullopt},
      {"status", "string", std::nullopt, std::vector<std::string>{"active", "O'Brien"}},
      {"tags", "string", std::nullopt, std::vector<std::string>{}},
      {"limit", "integer", "at most", std::nullopt},
  };
  EXPECT_EQ(*params, expected);

  auto empty = parse_alias_params(parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Wrong types and missing fields are reported before unknown keys. Unknown keys are gathered into
// one message, each as the element's index and the key, so the second parameter's extras read
// "1.x, 1.y"; a null value does not excuse an unknown key.
TEST(AliasParams, RefusalsInTheirOrder) {
  struct Case {
    const char* json;
    // Null where only the kind of error is checked, not its wording.
    const char* message;
    // True for errors of the JSON reader, false for the separate report on unknown keys.
    bool json_error;
  } cases[] = {
      {R"({"name": "a"})", "invalid type: map, expected a sequence", true},
      {"null", "invalid type: null, expected a sequence", true},
      {R"("x")", "invalid type: string \"x\", expected a sequence", true},
      {R"(["x"])", "invalid type: string \"x\", expected struct AliasParam", true},
      {"[7]", "invalid type: integer `7`, expected struct AliasParam", true},
      {"[null]", "invalid type: null, expected struct AliasParam", true},
      // The missing key wins over the key the record does not define.
      {R"([{"name": "a", "type": "integer"}])", "missing field `param_type`", true},
      {R"([{"param_type": "integer"}])", "missing field `name`", true},
      {R"([{"name": 1, "param_type": "integer"}])", "invalid type: integer `1`, expected a string", true},
      {R"([{"name": "a", "param_type": "t", "enum_values": "x"}])", "invalid type: string \"x\", expected a sequence", true},
      {R"([{"name": "a", "param_type": "t", "enum_values": [1]}])", "invalid type: integer `1`, expected a string", true},
      {R"([["a", "t", null]])", nullptr, true},
      {R"([{"name": "a", "param_type": "integer", "type": "x"}])", "unknown field(s) in JSON config: 0.type", false},
      {R"([{"name": "a", "param_type": "t"}, {"name": "b", "param_type": "t", "x": 1, "y": null}])",
       "unknown field(s) in JSON config: 1.x, 1.y", false},
  };
  for (const auto& c : cases) {
    auto params = parse_alias_params(parse(c.json));
    ASSERT_FALSE(params) << c.json;
    EXPECT_EQ(params.error().is_json_error(), c.json_error) << c.json;
    if (c.message) {
      EXPECT_EQ(params.error().message(), c.message) << c.json;
    }
  }
}

// Booleans and nulls have kinds of their own and leave the text empty; everything else is bound as
// text. Strings lose their quotes, while arrays and objects become compact JSON with keys in byte
// order, so "B" comes before "a".
TEST(AliasBinding, ByJsonType) {
  using Kind = BoundValue::Kind;
  struct Case {
    const char* json;
    // The members are the kind, the boolean and the text. The boolean is false unless the JSON
    // value is true.
    BoundValue bound;
  } cases[] = {
      {"42", {Kind::text, false, "42"}},
      {"-7", {Kind::text, false, "-7"}},
      {"1.50", {Kind::text, false, "1.5"}},
      {"1e300", {Kind::text, false, "1e+300"}},
      {"0.1", {Kind::text, false, "0.1"}},
      {"-0", {Kind::text, false, "0"}},
      {"-0.0", {Kind::text, false, "0"}},
      {"1.0", {Kind::text, false, "1"}},
      {"18446744073709551615", {Kind::text, false, "18446744073709551615"}},
      {"-9223372036854775808", {Kind::text, false, "-9223372036854775808"}},
      {"1e19", {Kind::text, false, "10000000000000000000"}},
      {"1e20", {Kind::text, false, "1e+20"}},
      {"true", {Kind::boolean, true, ""}},
      {"false", {Kind::boolean, false, ""}},
      {"null", {Kind::null, false, ""}},
      {R"("open")", {Kind::text, false, "open"}},
      {R"("")", {Kind::text, false, ""}},
      {R"([1, "a", null, 1.50, {"b": 1}])", {Kind::text, false, R"([1,"a",null,1.5,{"b":1}])"}},
      {R"({"z": 1, "a": {"y": [], "b": "x"}, "B": true})", {Kind::text, false, R"({"B":true,"a":{"b":"x","y":[]},"z":1})"}},
  };
  // Numbers pass through the parsed value, so their spelling is not kept: 1.50 binds as 1.5, 1.0
  // as 1 and -0.0 as 0. Integers up to 18446744073709551615 keep all their digits.
  for (const auto& c : cases) EXPECT_EQ(bind_json_value(parse(c.json)), c.bound) << c.json;
}

// Unlike binding, this rewrites numbers inside the row's own text and leaves spacing and key order
// untouched. A whole floating-point number keeps its ".0" here: 1E5 becomes 100000.0. An integer
// just past the 64-bit range turns into a double, so 18446744073709551616 becomes
// 1.8446744073709552e+19.
TEST(AliasRowJson, NumbersAsTheJsonValueWritesThemTheRestAsItIs) {
  struct Case {
    const char* row;
    const char* through;
  } cases[] = {
      {R"({"id":1,"total":10.50,"n":-0,"big":123456789012345678901234567890.5})",
       R"({"id":1,"total":10.5,"n":0,"big":1.2345678901234568e+29})"},
      {R"({"u":18446744073709551615,"over":18446744073709551616,"neg":-9223372036854775809})",
       R"({"u":18446744073709551615,"over":1.8446744073709552e+19,"neg":-9.223372036854776e+18})"},
      {R"({"f":1e+300,"g":1E5,"h":0.1,"one":1.0,"tiny":-1e-400})", R"({"f":1e+300,"g":100000.0,"h":0.1,"one":1.0,"tiny":-0.0})"},
      // Digits inside strings, keys and escapes stay as they are.
      {R"({"s":"10.50 \"1.50\" \\","10.50":[1.50, true, null, "x"]})", R"({"s":"10.50 \"1.50\" \\","10.50":[1.5, true, null, "x"]})"},
      {R"({"a" : { "b" : [ 2.50 ] } })", R"({"a" : { "b" : [ 2.5 ] } })"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    auto through = row_json_through_values(c.row);
    ASSERT_TRUE(through) << c.row;
    EXPECT_EQ(*through, c.through) << c.row;
    // Read again, the text holds what reading the row into a value and writing it out holds.
    auto read = ovra::json::parse(c.row);
    ASSERT_TRUE(read) << c.row;
    // If the rewritten text did not parse, the placeholder string would make the comparison fail
    // instead of dereferencing an error. Both sides are dumped, so spacing plays no part.
    EXPECT_EQ(ovra::json::parse(*through).value_or(Value("unreadable")).dump(), read->dump()) << c.row;
  }
}

TEST(AliasRowJson, RefusedWhereTheReaderRefuses) {
  // All three exceed the largest double, about 1.8e308; the last one is a plain integer of 310
  // digits. A number too small for a double is not refused: the test above turns -1e-400 into
  // -0.0.
  for (const std::string& row : std::vector<std::string>{R"({"huge":1e400})", R"([-1e309])", "[" + std::string(310, '9') + "]"}) {
    EXPECT_FALSE(row_json_through_values(row)) << row;
    // Both functions must refuse the same rows, or a row could pass one and fail in the other.
    EXPECT_FALSE(ovra::json::parse(row)) << row;
  }
}

TEST(AliasRowJson, NestingBeyondTheReadersBound) {
  // 128 levels is the deepest nesting accepted. With no numbers inside, the text must come back
  // unchanged.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(row_json_through_values(deepest), deepest);
  // One more pair of brackets makes 129 levels, which the rewriter and the reader must both
  // refuse.
  EXPECT_FALSE(row_json_through_values("[" + deepest + "]"));
  EXPECT_FALSE(ovra::json::parse("[" + deepest + "]"));
  // Brackets inside strings do not count.
  EXPECT_TRUE(row_json_through_values("[\"" + std::string(200, '[') + "\"]"));
}

}  // namespace
