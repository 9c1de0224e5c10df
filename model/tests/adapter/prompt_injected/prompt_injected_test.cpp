// Prompt-injected tool calling: the prompt byte for byte, the settings the inner adapter gets, and
// the three ways a reply is read (tool calls, a broken attempt at them, a final answer).
#include "model/adapter/prompt_injected/prompt_injected.hpp"
#include "model/adapter/dummy/dummy.hpp"
#include "common/json/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ovra::model;
using ovra::json::Value;

Value parse(std::string_view text) { return ovra::json::parse(text).value(); }

// Replies with fixed texts (or fails) and records what it was asked.
struct Recorder final : LanguageAdapter {
  // One stored result is handed back whole on each call, whatever the number of prompts. A test
  // can therefore return fewer texts than prompts, or fail the entire batch.
  ModelResult<std::vector<std::string>> replies;
  // Mutable because perform_batch is const. The strings are owned copies, as the views passed in
  // may point at prompts that no longer exist once the call returns.
  mutable std::vector<std::string> prompts;
  mutable std::optional<InferenceConfig> config;
  // Tells a null pointer apart from empty settings. A null call leaves config untouched, so config
  // alone could still show the settings of an earlier call.
  mutable bool had_config = false;

  // Both a vector of texts and a std::unexpected convert to the parameter, so the tests build
  // succeeding and failing recorders the same way.
  explicit Recorder(ModelResult<std::vector<std::string>> r) : replies(std::move(r)) {}
  ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> p,
                                                      const InferenceConfig* c) const override {
    // assign replaces the previous contents, so only the prompts of the latest call can be
    // checked.
    prompts.assign(p.begin(), p.end());
    had_config = c != nullptr;
    if (c) config = *c;
    return replies;
  }
};

// The two tools cover both ends of the description format: one has a description and a real
// schema, the other has no description and an empty parameter object. The schema's keys are
// deliberately not in sorted order here, which the expected prompt in PromptByteForByte relies on.
std::vector<ToolDef> two_tools() {
  return {
      ToolDef{
          "function",
          {"get_time", "Current time in a zone",
           parse(R"({"type": "object", "required": ["zone"], "properties": {"zone": {"type": "string"}}})")}},
      ToolDef{"function", {"ping", std::nullopt, Value::object()}},
  };
}

TEST(PromptInjected, PromptByteForByte) {
  // The schema comes out compact with its keys sorted (properties, required, type), not in the
  // order two_tools writes them. A missing description leaves "- ping: " with its trailing space,
  // and the prompt ends without a newline.
  const std::string want =
      "What time is it in Oslo?\n"
      "\n"
      "You have access to the following tools:\n"
      "- get_time: Current time in a zone\n"
      "  parameters (JSON Schema): "
      R"({"properties":{"zone":{"type":"string"}},"required":["zone"],"type":"object"})"
      "\n"
      "- ping: \n"
      "  parameters (JSON Schema): {}\n"
      "\n"
      "If a tool would help answer this (e.g. you need information you don't already know), call it: respond "
      R"(with ONLY a JSON object of the exact form {"tool_calls": [{"name": "tool_name", "arguments": {...}}]} )"
      R"(and nothing else. Do not respond with an empty "tool_calls" list -- if no tool is needed, respond with )"
      "your final answer as plain text instead.";
  auto tools = two_tools();
  EXPECT_EQ(PromptInjectedTooledLanguageAdapter::inject_tools("What time is it in Oslo?", tools), want);

  auto inner = std::make_unique<Recorder>(std::vector<std::string>{"a", "b"});
  // Taken before the move. Ownership goes to the adapter but the heap object stays where it is, so
  // this reference is valid for as long as the adapter lives.
  const Recorder& seen = *inner;
  PromptInjectedTooledLanguageAdapter adapter(std::move(inner));
  const TooledPrompt prompts[] = {{"What time is it in Oslo?", tools}, {"No tools here.\n", {}}};
  ASSERT_TRUE(adapter.perform_batch(prompts, nullptr));
  // A prompt without tools reaches the inner adapter unchanged, trailing newline included: no
  // empty tool section is added.
  EXPECT_EQ(seen.prompts, (std::vector<std::string>{want, "No tools here.\n"}));
}

TEST(PromptInjected, SettingsLoseOnlyTheToolRequests) {
  auto inner = std::make_unique<Recorder>(std::vector<std::string>{"plain"});
  const Recorder& seen = *inner;
  PromptInjectedTooledLanguageAdapter adapter(std::move(inner));
  const TooledPrompt prompts[] = {{"p", {}}};

  InferenceConfig config;
  // These four settings must survive; tools, tool_choice and response_format below must not.
  config.system_prompt = "be brief";
  config.temperature = 0.3;
  config.max_tokens = 10;
  config.extra_args = parse(R"({"k": 1})");
  config.tools = two_tools();
  config.tool_choice = ToolChoice::specific("function", "get_time");
  config.response_format = parse(R"({"type": "json_object"})");
  auto out = adapter.perform_batch(prompts, &config);
  ASSERT_TRUE(out);
  // The tools of the settings are never described: only each prompt's own.
  EXPECT_EQ(seen.prompts, std::vector<std::string>{"p"});
  // Starting from a full copy and clearing three fields makes the comparison cover the whole
  // struct, so losing any other compared setting fails too.
  InferenceConfig want = config;
  want.tools.reset();
  want.tool_choice.reset();
  want.response_format.reset();
  EXPECT_EQ(seen.config, want);
  EXPECT_EQ(out->at(0).response, "plain");

  // No settings: the inner adapter still gets (empty) ones.
  ASSERT_TRUE(adapter.perform_batch(prompts, nullptr));
  // The first call left this flag true, but the recorder rewrites it on each call, so it describes
  // the null call just made.
  EXPECT_TRUE(seen.had_config);
  EXPECT_EQ(seen.config, InferenceConfig{});
}

TEST(PromptInjected, WrapsAnAdapterThatRefusesTools) {
  // The dummy's text generation refuses tools; through injection the request passes.
  PromptInjectedTooledLanguageAdapter adapter(std::make_unique<DummyAdapter>(std::vector<TooledResponse>{}));
  InferenceConfig config;
  config.tools = two_tools();
  config.response_format = Value::object();
  // Tools appear both in the settings and in the first prompt, so the request passes only if
  // neither reaches the dummy as a tool request.
  const TooledPrompt prompts[] = {{"p", two_tools()}, {"q", {}}, {"r", {}}};
  auto out = adapter.perform_batch(prompts, &config);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  // Only response is named, so the equality also requires tool_calls and error to keep their
  // defaults.
  for (const auto& r : *out) EXPECT_EQ(r, TooledResponse{.response = "Hello world!"});
}

TEST(PromptInjected, InnerErrorsAndCountsPassThrough) {
  const TooledPrompt prompts[] = {{"p", {}}, {"q", {}}};
  PromptInjectedTooledLanguageAdapter failing(
      std::make_unique<Recorder>(std::unexpected(ModelError("HTTP 500"))));
  // The message arrives with no prefix or other wrapping.
  EXPECT_EQ(failing.perform_batch(prompts, nullptr).error().message(), "HTTP 500");
  // As many responses as the inner adapter returned texts, whatever the number of prompts.
  PromptInjectedTooledLanguageAdapter short_answer(std::make_unique<Recorder>(std::vector<std::string>{"x"}));
  EXPECT_EQ(short_answer.perform_batch(prompts, nullptr).value().size(), 1u);
}

TEST(PromptInjected, ReadingReplies) {
  // The trimmed reply is appended to this text, so the error shows what was received.
  const std::string note =
      "the last response looked like an attempted tool_calls JSON object but was not valid JSON: ";
  // Each of the three helpers sets a single field, so comparing with its result also proves that
  // the other two outcomes are unset.
  auto final_answer = [](std::string text) { return TooledResponse{.response = std::move(text)}; };
  auto calls = [](std::vector<ToolCall> c) { return TooledResponse{.tool_calls = std::move(c)}; };
  auto broken = [&](std::string trimmed) { return TooledResponse{.error = note + trimmed}; };
  // The fence makes the first character a backtick instead of a brace, so valid JSON inside it is
  // still a final answer.
  const std::string fenced = "```json\n{\"tool_calls\": [{\"name\": \"a\", \"arguments\": {}}]}\n```";
  // Ends in the middle of a string: it begins like a call and has the marker, but cannot parse.
  const std::string cut = R"({"tool_calls": [{"name": "get_time", "arguments": {"zone": "Eu)";
  // The object itself is complete, but the whole reply has to parse, so the sentence after it
  // turns the call into a broken attempt.
  const std::string trailing =
      R"({"tool_calls": [{"name": "a", "arguments": {}}]} I will wait for the result.)";
  struct Case {
    std::string reply;
    TooledResponse want;
  };
  // Final answers keep the reply exactly, outer white space included, while broken attempts quote
  // it trimmed. Arrays are read by position: in [[{...}]] the first element is the call list, and
  // ["a", null] is a name followed by its arguments. Arguments may be any JSON value, and a string
  // holding JSON stays a string. Valid JSON of the wrong shape, such as a call without arguments
  // or a repeated tool_calls key, is an answer and not an error. The marker includes its quotes,
  // which is why {tool_calls: []} is an answer.
  const Case cases[] = {
      {"\n\n{\"tool_calls\": [{\"name\": \"get_time\", \"arguments\": {}}]}\n\n",
       calls({{"get_time", Value::object()}})},
      {R"({"tool_calls": []})", calls({})},
      {R"({"thought": "need the time", "tool_calls": [{"name": "a", "arguments": 1}]})",
       calls({{"a", Value(1)}})},
      {R"([[{"name": "a", "arguments": 1}]])", calls({{"a", Value(1)}})},
      {R"({"tool_calls": [["a", null], {"name": "b", "arguments": "{\"id\": 1}"}]})",
       calls({{"a", Value(nullptr)}, {"b", Value("{\"id\": 1}")}})},
      {"\u00a0\u2003{\"tool_calls\": []}\u3000", calls({})},  // Unicode white space is trimmed
      {fenced, final_answer(fenced)},
      {R"({"answer": 42})", final_answer(R"({"answer": 42})")},
      {R"({"tool_calls": "x"})", final_answer(R"({"tool_calls": "x"})")},
      {R"({"tool_calls": [{"name": "get_time"}]})",
       final_answer(R"({"tool_calls": [{"name": "get_time"}]})")},
      {R"({"tool_calls": [], "tool_calls": []})", final_answer(R"({"tool_calls": [], "tool_calls": []})")},
      {"  \n\t ", final_answer("  \n\t ")},
      {" It is 10:00 in Oslo.\n", final_answer(" It is 10:00 in Oslo.\n")},
      {"\n" + cut + "\n", broken(cut)},
      {trailing, broken(trailing)},
      // Broken JSON that does not begin with a brace or lacks the marker is an answer.
      {"[{\"tool_calls\": ", final_answer("[{\"tool_calls\": ")},
      {"{tool_calls: []}", final_answer("{tool_calls: []}")},
  };
  // The reply is printed on failure because the cases have no names.
  for (const auto& c : cases) {
    auto got = PromptInjectedTooledLanguageAdapter::read_reply(c.reply);
    EXPECT_EQ(got, c.want) << c.reply;
  }
}

}  // namespace
