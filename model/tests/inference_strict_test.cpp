// Strict reading of generation settings, alone (the model-call place) and nested under
// `inference_config` in other options (summarizing, pipeline steps): unknown keys by path in
// reading order, then keys the record would drop.
#include "common/json/strict.hpp"
#include "model/config/inference_config.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = ovra::json;
using json::Value;
using ovra::model::InferenceConfig;
using ovra::model::MaxTokensFormat;

// Shaped like the summarize options that carry settings.
struct Summarize {
  std::string model;
  std::optional<InferenceConfig> inference_config;
  static auto json_record() {
    return json::record("Summarize", json::field("model", &Summarize::model),
                        json::field("inference_config", &Summarize::inference_config));
  }
};

template <class T>
std::string strict_error(const std::string& text) {
  auto r = json::strict_from_value<T>(Value::parse(text));
  return r ? "no error" : r.error().message();
}

struct Case {
  const char* settings;
  const char* message;
};

TEST(StrictInferenceConfig, ReportsByPathInReadingOrder) {
  const Case cases[] = {
      {R"({"temperature": 0.2, "foo": 1})", "unknown field(s) in JSON config: foo"},
      {R"({"b": 1, "a": null})", "unknown field(s) in JSON config: a, b"},
      {R"({"a": 1, "z": 2, "tools": [{"type": "function", "x": 0, "function": {"name": "f", "parameters": {"p": 1}, "foo": 1}}]})",
       "unknown field(s) in JSON config: a, tools.0.function.foo, tools.0.x, z"},
      // Free values are never looked into.
      {R"({"extra_args": {"anything": {"x": null}}, "response_format": {"y": 1},
           "tools": [{"type": "function", "function": {"name": "f", "parameters": {"deep": {"k": 1}}}}]})",
       "no error"},
      // The tool choice is taken whole: only the dropped-key check sees inside it, passing over nulls.
      {R"({"tool_choice": {"type": "function", "function": {"name": "lookup"}, "strict": true}})",
       "unknown field(s) in JSON config: tool_choice.strict"},
      {R"({"tool_choice": {"type": "function", "function": {"name": "lookup", "strict": true}}})",
       "unknown field(s) in JSON config: tool_choice.function.strict"},
      {R"({"tool_choice": {"type": "function", "function": {"name": "lookup"}, "strict": null}})",
       "no error"},
      {R"({"tool_choice": 7})", "data did not match any variant of untagged enum ToolChoice"},
      // Positional form: paths carry positions (the tools list is element 10).
      {R"([null, null, null, null, null, null, null, null, null, null,
           [{"type": "function", "function": {"name": "f", "parameters": null}, "x": 1}], null, null])",
       "unknown field(s) in JSON config: 10.0.x"},
      {R"([null, null, null, null, null, null, null, null, null, null, null, null, null, null])",
       "invalid length 14, expected fewer elements in array"},
      // A reading error wins over unknown keys met before it.
      {R"({"a": 1, "seed": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_tokens_format": {}})", "invalid value: map, expected map with a single key"},
      {R"({"max_tokens_format": "short"})",
       "unknown variant `short`, expected one of `legacy`, `default`, `both`"},
      {R"({"tools": [{"type": "function", "function": {"name": "f"}}]})", "missing field `parameters`"},
      {R"({"tools": [{"type": "function", "function": {"name": "f", "parameters": null, "description": null}}]})",
       "no error"},
      {"null", "invalid type: null, expected struct InferenceConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_error<InferenceConfig>(c.settings), c.message) << c.settings;

  // The label by name or in its tagged form; a tagged form with a value is still an error.
  for (const char* text :
       {R"({"max_tokens_format": "both", "seed": 3})", R"({"max_tokens_format": {"both": null}})"}) {
    auto both = json::strict_from_value<InferenceConfig>(Value::parse(text));
    ASSERT_TRUE(both) << text << ": " << both.error().message();
    EXPECT_EQ(both->max_tokens_format, MaxTokensFormat::Both);
  }
  EXPECT_EQ(strict_error<InferenceConfig>(R"({"max_tokens_format": {"both": 1}})"),
            "invalid type: integer `1`, expected unit variant");
}

TEST(StrictInferenceConfig, NestedUnderInferenceConfig) {
  const Case cases[] = {
      {R"({"inference_config": {"temperature": 0.2, "foo": 1}})",
       "unknown field(s) in JSON config: inference_config.foo"},
      {R"({"inference_config": {"tools": [{"type": "function", "function": {"name": "f", "parameters": {}, "foo": 1}}]}})",
       "unknown field(s) in JSON config: inference_config.tools.0.function.foo"},
      {R"({"inference_config": {"tool_choice": {"type": "function", "function": {"name": "f"}, "strict": true}}})",
       "unknown field(s) in JSON config: inference_config.tool_choice.strict"},
      {R"({"a": 1, "inference_config": {"b": 2}, "z": 3})",
       "unknown field(s) in JSON config: a, inference_config.b, z"},
      // Positional enclosing options: the settings' segment is their position.
      {R"(["m", {"q": 1}])", "unknown field(s) in JSON config: 1.q"},
      {R"({"inference_config": null})", "no error"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_error<Summarize>(c.settings), c.message) << c.settings;
}

}  // namespace
