// The tool-calling adapter over a fake language adapter that records the settings it is given and
// answers with canned texts; the schema, forced-call and response-format functions.
#include "model/adapter/llamacpp/tool_calling.hpp"

#include "common/json/text.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

using namespace ovra::adapter::llamacpp;
using namespace ovra::model;
namespace json = ovra::json;

namespace {

// Text that does not parse marks the test as failed and yields JSON null, so the caller still has
// a value to work with.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// One call as the inner adapter saw it. The prompts are copied into strings because the views are
// only good for the duration of the call, and had_config tells a null pointer from settings that
// are merely default.
struct Record {
  std::vector<std::string> prompts;
  InferenceConfig config;
  bool had_config;
};

class FakeInner final : public LanguageAdapter {
 public:
  // The record list is held by reference, so it must outlive this object. The test reads it after
  // the adapter has taken ownership of the fake.
  FakeInner(std::deque<ModelResult<std::vector<std::string>>> answers, std::vector<Record>& calls)
      : answers_(std::move(answers)), calls_(calls) {}
  ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                      const InferenceConfig* config) const override {
    // The call is recorded before its answer is taken, so a call that returns an error is counted
    // as well.
    calls_.push_back({{prompts.begin(), prompts.end()}, config ? *config : InferenceConfig{}, config != nullptr});
    // Each call uses up one answer, in order. A test must queue at least one for each call it
    // causes, since taking the front of an empty deque is undefined.
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  // The overridden method is const but has to remove the answer it hands out.
  mutable std::deque<ModelResult<std::vector<std::string>>> answers_;
  std::vector<Record>& calls_;
};

ToolDef tool(std::string name) { return ToolDef{"function", ToolFunctionDef{std::move(name), std::nullopt, json::Value::object()}}; }

// The content goes in as raw JSON, so a string needs its own quotes; the default is the literal
// null and not the word "null" as text.
std::string envelope(std::string_view calls, std::string_view content = "null") {
  return std::format(R"({{"content":{},"tool_calls":[{}]}})", content, calls);
}

struct Fixture {
  // Declared before the adapter because the fake inside the adapter refers to it: members are
  // built in this order and destroyed in reverse.
  std::vector<Record> calls;
  LlamaCppToolCallingAdapter adapter;
  explicit Fixture(std::deque<ModelResult<std::vector<std::string>>> answers)
      : adapter(std::make_unique<FakeInner>(std::move(answers), calls)) {}
};

TEST(ToolCallingAdapter, SettingsHandedToTheGeneration) {
  // The caller's settings hold a tool and a response format that must not reach the generation,
  // and a temperature that must.
  InferenceConfig caller;
  caller.temperature = 0.5;
  caller.response_format = parse(R"({"type": "json_object"})");
  caller.tools = std::vector<ToolDef>{tool("from_config")};
  InferenceConfig forced = caller;
  forced.tool_choice = ToolChoice::specific("function", "b");

  // Four answers for four calls: the two prompts of the first batch go to the generation one at a
  // time, and the two later batches have one prompt each.
  Fixture f({std::vector<std::string>{"a"}, std::vector<std::string>{"b"}, std::vector<std::string>{"c"},
             std::vector<std::string>{"d"}});
  const TooledPrompt prompts[] = {{"with tools", {tool("a"), tool("b")}}, {"without tools", {}}};
  ASSERT_TRUE(f.adapter.perform_batch(prompts, &caller));
  ASSERT_TRUE(f.adapter.perform_batch(std::span(prompts).first(1), &forced));
  ASSERT_TRUE(f.adapter.perform_batch(std::span(prompts).first(1), nullptr));
  ASSERT_EQ(f.calls.size(), 4u);

  // The prompt's tools replace the caller's, "auto" unless the caller chose; the format is dropped.
  const InferenceConfig& first = f.calls[0].config;
  EXPECT_EQ(f.calls[0].prompts, std::vector<std::string>{"with tools"});
  EXPECT_EQ(first.tools, (std::vector<ToolDef>{tool("a"), tool("b")}));
  EXPECT_EQ(first.tool_choice, ToolChoice::mode("auto"));
  EXPECT_FALSE(first.response_format);
  EXPECT_EQ(first.temperature, 0.5);
  // A prompt without tools takes neither tools nor a choice, not even the caller's.
  const InferenceConfig& second = f.calls[1].config;
  EXPECT_FALSE(second.tools);
  EXPECT_FALSE(second.tool_choice);
  EXPECT_FALSE(second.response_format);
  EXPECT_EQ(second.temperature, 0.5);
  // A choice made by the caller survives although the caller's tools are replaced by the prompt's.
  EXPECT_EQ(f.calls[2].config.tool_choice, ToolChoice::specific("function", "b"));
  // Without settings from the caller the adapter still passes its own, since the tools and "auto"
  // have to travel in them.
  EXPECT_TRUE(f.calls[3].had_config);
  EXPECT_EQ(f.calls[3].config.tool_choice, ToolChoice::mode("auto"));
  EXPECT_EQ(f.calls[3].config.tools, (std::vector<ToolDef>{tool("a"), tool("b")}));
}

TEST(ToolCallingAdapter, RepliesRead) {
  struct Case {
    std::string name;
    std::string reply;
    TooledResponse expected;
  };
  // The first reply has five entries and yields three calls. An entry without a function or
  // without a name is skipped. Arguments count only as a string of JSON: "{}" becomes an object,
  // while missing arguments and arguments given as an object become null. In the third case the
  // string "3" is read as the number 3.
  const std::vector<Case> cases = {
      {"an envelope with calls",
       envelope(R"({"function":{"arguments":"{}","name":"a"},"type":"function"},)"
                R"({"type":"function"},)"
                R"({"function":{"arguments":"{\"x\":[1]}"},"type":"function"},)"
                R"({"function":{"name":"b"},"type":"function"},)"
                R"({"function":{"arguments":{"y":1},"name":"c"},"type":"function"})",
                R"("thinking")"),
       {.response = "thinking",
        .tool_calls = {{"a", json::Value::object()}, {"b", nullptr}, {"c", nullptr}}}},
      {"an envelope without calls", envelope("", R"("It is sunny.")"), {.response = "It is sunny."}},
      {"null content", envelope(R"({"function":{"arguments":"3","name":"a"}})"), {.tool_calls = {{"a", 3}}}},
      {"plain text", "It is sunny.", {.response = "It is sunny."}},
      // JSON that is not the envelope's shape is the answer itself.
      {"a number", "42", {.response = "42"}},
      {"a string", R"("yes")", {.response = R"("yes")"}},
      {"another object", R"({"a":1})", {.response = R"({"a":1})"}},
      {"an envelope with a member more", R"({"content":"x","tool_calls":[],"extra":1})",
       {.response = R"({"content":"x","tool_calls":[],"extra":1})"}},
      {"content of another type", R"({"content":1,"tool_calls":[]})", {.response = R"({"content":1,"tool_calls":[]})"}},
      {"an empty text", "", {.response = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inner reply has two texts for one prompt; only the first is read, and the result still
    // has one entry.
    Fixture f({std::vector<std::string>{c.reply, "ignored second text"}});
    const TooledPrompt prompt{"p", {tool("a")}};
    auto got = f.adapter.perform_batch(std::span(&prompt, 1), nullptr);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), c.expected);
  }
}

TEST(ToolCallingAdapter, FailuresEndTheBatch) {
  const TooledPrompt prompts[] = {{"one", {tool("a")}}, {"two", {tool("a")}}, {"three", {}}};
  {
    // The second reply is a proper envelope, but its arguments string is not valid JSON. That
    // fails the batch as a whole, and the good first reply is not returned.
    Fixture f({std::vector<std::string>{"fine"},
               std::vector<std::string>{envelope(R"({"function":{"arguments":"{oops","name":"a"},"type":"function"})")}});
    auto got = f.adapter.perform_batch(std::span(prompts).first(2), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ModelError::Kind::JsonError) << got.error().message();
  }
  {
    Fixture f({std::vector<std::string>{"fine"}, std::unexpected(ModelError::any("inner failed"))});
    auto got = f.adapter.perform_batch(prompts, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "inner failed");
    // Two calls for three prompts: the batch ends at the first failure, and the third prompt is
    // never sent.
    EXPECT_EQ(f.calls.size(), 2u);
  }
  {
    // The generation reports success but returns no text at all, which counts as a missing result
    // and not as an empty answer.
    Fixture f({std::vector<std::string>{}});
    auto got = f.adapter.perform_batch(std::span(prompts).first(1), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ModelError::Kind::NoResult);
  }
  {
    // No answers are queued because an empty batch must not reach the inner adapter.
    Fixture f({});
    auto got = f.adapter.perform_batch({}, nullptr);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(ToolFunctions, SortSchemaProperties) {
  struct Case {
    std::string in, out;
  };
  // Only the top-level "required" list is sorted, with the number ahead of the strings. The nested
  // list keeps y before x. The properties come out as a, z because objects are written with sorted
  // keys. A "required" that is no array, or a schema that is no object, passes through unchanged.
  const Case cases[] = {
      {R"({"required": ["b", "a", 3], "type": "object"})", R"({"required":[3,"a","b"],"type":"object"})"},
      {R"({"properties": {"z": {"required": ["y", "x"]}, "a": {}}, "required": ["z", "a"]})",
       R"({"properties":{"a":{},"z":{"required":["y","x"]}},"required":["a","z"]})"},
      {R"({"required": ["b"]})", R"({"required":["b"]})"},
      {R"({"required": "b,a"})", R"({"required":"b,a"})"},
      {R"(["b", "a"])", R"(["b","a"])"},
      {R"("text")", R"("text")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sort_schema_properties(parse(c.in)).dump(), c.out);
  }
}

TEST(ToolFunctions, AssertAndUnwrap) {
  const std::string none = "tool_choice constraint requires a tool_call but the model produced no tool_calls; try a "
                           "stronger system prompt or a model with better tool-call training";
  const std::string none_format = "response_format requires a tool_call but the model produced no tool_calls; try a "
                                  "stronger system prompt or a model with better tool-call training";
  // Two calls, "a" first, which lets the cases below show which of them a forced name is compared
  // with.
  const std::string two = envelope(R"({"function":{"arguments":"{}","name":"a"},"type":"function"},)"
                                   R"({"function":{"arguments":"{}","name":"b"},"type":"function"})");
  struct Case {
    std::string envelope;
    std::optional<std::string_view> forced;
    std::optional<std::string> error;  // none: passes
  };
  // A forced name is held against the first call only, so "b" fails although it is in the list; no
  // forced name accepts any call. A missing name reads as empty. An empty list, no list, or a
  // value that is not an array all count as no call.
  const Case asserts[] = {
      {two, std::nullopt, std::nullopt},
      {two, "a", std::nullopt},
      {two, "b", R"(expected tool_call to "b" but model called "a")"},
      {envelope(R"({"function":{"arguments":"{}"}})"), "a", R"(expected tool_call to "a" but model called "")"},
      {envelope(""), std::nullopt, none},
      {R"({"content":"x"})", "a", none},
      {R"({"content":"x","tool_calls":{}})", std::nullopt, none},
  };
  for (const auto& c : asserts) {
    SCOPED_TRACE(c.envelope);
    auto r = assert_tool_call_present(c.envelope, c.forced);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    }
  }
  auto broken = assert_tool_call_present("{not json", std::nullopt);
  ASSERT_FALSE(broken);
  // Only the start is fixed, because the parser's own message follows it.
  EXPECT_TRUE(broken.error().message().starts_with("failed to parse tool-call envelope: ")) << broken.error().message();

  auto answer = unwrap_synthetic_tool_response(
      envelope(R"({"function":{"arguments":"{\"a\":1}","name":"json"},"type":"function"})"));
  ASSERT_TRUE(answer) << answer.error().message();
  // The arguments string itself is the answer, freed from its envelope and its escapes.
  EXPECT_EQ(*answer, R"({"a":1})");
  // Arguments given as an object are refused, even though the object holds the same data: only a
  // string is accepted here.
  const std::pair<std::string, std::string> failures[] = {
      {envelope(""), none_format},
      {envelope(R"({"function":{"arguments":{"a":1},"name":"json"},"type":"function"})"),
       "tool_call envelope is missing function.arguments string"},
      {envelope(R"({"type":"function"})"), "tool_call envelope is missing function.arguments string"},
  };
  for (const auto& [text, message] : failures) {
    SCOPED_TRACE(text);
    auto r = unwrap_synthetic_tool_response(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
  // Empty text is not valid JSON, so it is reported as an unreadable envelope and not as a missing
  // call.
  auto unreadable = unwrap_synthetic_tool_response("");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("failed to parse tool-call envelope: "));
}

}  // namespace
