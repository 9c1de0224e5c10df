// The output schema reader and the budget check.
#include "agents/config.hpp"

#include "common/json/text.hpp"

#include <gtest/gtest.h>

namespace ovra::agents {
namespace {

// Tables of inputs hold parse_output_type and validate_budget_fields to exact results. Each schema
// goes from JSON text through json::parse to the reader, and the outcome is compared as a whole
// OutputField list or a whole error message. A repeated key travels a longer way: the parse notes
// it in a side list, which is then handed to the reader beside the value.
TEST(ParseOutputType, AcceptsObjectsAndPositionalArrays) {
  struct Case {
    const char* json;
    std::vector<OutputField> fields;
  };
  // An entry is an object with its keys in either order, or an array read by position as name,
  // type and optional description. A null description equals an absent one, and an unknown key
  // such as `extra` is passed over.
  const Case cases[] = {
      {"[]", {}},
      {R"([{"type": "TEXT", "name": "summary"}])", {{"summary", "TEXT", std::nullopt}}},
      {R"([{"name": "a", "type": "x", "description": null}])", {{"a", "x", std::nullopt}}},
      {R"([{"name": "a", "type": "x", "description": "d", "extra": [1]}])", {{"a", "x", "d"}}},
      {R"([["summary", "TEXT"], ["c", "FLOAT", "how sure"]])", {{"summary", "TEXT", std::nullopt}, {"c", "FLOAT", "how sure"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_output_type(*json::parse(c.json));
    ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.fields) << c.json;
  }
}

TEST(ParseOutputType, RefusesWithTheReadersMessage) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A one-element array is refused with a message that speaks of 3 elements, although the
  // two-element form is accepted above.
  const Case cases[] = {
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"("x")", R"(invalid type: string "x", expected a sequence)"},
      {"[1]", "invalid type: integer `1`, expected struct OutputField"},
      {R"([{"name": "a"}])", "missing field `type`"},
      {R"([{"type": "a"}])", "missing field `name`"},
      {R"([{"name": 1, "type": "a"}])", "invalid type: integer `1`, expected a string"},
      {R"([{"name": "a", "type": "b", "description": 2}])", "invalid type: integer `2`, expected a string"},
      {R"([["a"]])", "invalid length 1, expected struct OutputField with 3 elements"},
      {R"([["a", "b", "c", "d"]])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_output_type(*json::parse(c.json));
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_EQ(parsed.error().message(), std::string("invalid output_type specification: ") + c.message) << c.json;
  }
}

TEST(ParseOutputType, RefusesARepeatedKeyOfJsonText) {
  std::vector<std::string> duplicates;
  // The parse succeeds despite the second `name`; `duplicates` carries the repetition to the
  // reader, which turns it into the error.
  auto value = json::parse(R"([{"name": "a", "name": "b", "type": "t"}])", duplicates);
  ASSERT_TRUE(value);
  auto parsed = parse_output_type(*value, &duplicates);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "invalid output_type specification: duplicate field `name`");
}

TEST(ValidateBudgetFields, ReportsTheFirstNonPositiveValueInOrder) {
  EXPECT_TRUE(validate_budget_fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(validate_budget_fields(1, 1, 1, 1));
  struct Case {
    std::optional<std::int32_t> a, b, c, d;
    const char* message;
  };
  // The first row breaks both the first and the last limit, and the message names
  // input_token_budget, which pins the order of the checks. The last row passes three valid values
  // to reach the fourth.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, 0, "input_token_budget must be a positive integer, got 0"},
      {std::nullopt, -5, std::nullopt, std::nullopt, "output_token_budget must be a positive integer, got -5"},
      {std::nullopt, std::nullopt, 0, std::nullopt, "max_iterations must be a positive integer, got 0"},
      {std::nullopt, std::nullopt, std::nullopt, -1, "timeout must be a positive integer, got -1"},
      {1, 1, 1, std::numeric_limits<std::int32_t>::min(), "timeout must be a positive integer, got -2147483648"},
  };
  for (const auto& c : cases) {
    auto checked = validate_budget_fields(c.a, c.b, c.c, c.d);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ovra::agents
