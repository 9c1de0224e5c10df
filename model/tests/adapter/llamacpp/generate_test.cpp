// The generation adapter: its settings checks and reply post-processing through an injected reply,
// and generation itself on the tiny Llama GGUF of the fixtures.
#include "model/adapter/llamacpp/generate.hpp"

#include "common/json/text.hpp"
#include "model/assembler/model_assembler.hpp"
#include "runtime/tests/support/host_hooks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <format>
#include <regex>
#include <string>
#include <vector>

using namespace ovra::adapter::llamacpp;
using namespace ovra::model;
namespace json = ovra::json;

namespace {

// The path is written over whatever the options hold, so the config has a model source. It names
// no model, which is enough for tests that inject the reply and generate nothing.
LlamaCppGenerateConfig config_of(json::Value options) {
  options["local_path"] = "/nonexistent.gguf";
  auto c = LlamaCppGenerateConfig::from_configuration(std::move(options));
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// Settings text that does not parse marks the test as failed and yields default settings, so the
// calling test still runs to its end.
InferenceConfig settings(std::string_view text) {
  auto s = json::from_text<InferenceConfig>(text);
  EXPECT_TRUE(s) << text;
  return s ? *s : InferenceConfig{};
}

// The outcome of one call through the seam: the reply, or "error: " and the message.
std::string run(const std::string& reply, std::string_view call, ChatFormat format = ChatFormat::Hermes,
                json::Value options = json::Value::object()) {
  // The second argument stands in for the generated text, and the third fixes the tool format, so
  // neither a model nor its chat template is needed.
  LlamaCppGenerateAdapter adapter(config_of(std::move(options)), reply, format);
  const InferenceConfig s = settings(call);
  auto out = LlamaCppGenerateSession::perform(adapter, "hi", &s);
  // Success and failure fold into one string, which lets the tables below hold a single expected
  // text per case. A reply that itself began with "error: " could not be told from a failure.
  return out ? *out : "error: " + out.error().message();
}

// The tool's name has a hyphen, which the name rule allows after the first character. CALL names
// the same tool, inside the Hermes markers.
constexpr std::string_view TOOL = R"({"type":"function","function":{"name":"get-weather","parameters":{"type":"object"}}})";
constexpr std::string_view CALL = R"(<tool_call>{"name":"get-weather","arguments":{"city":"Oslo"}}</tool_call>)";

// Yields a bare "tools" member without outer braces, so that a case can put other members beside
// it. Text in more lands inside the array and must bring its own comma: a comma followed by TOOL
// gives a list with the same tool twice.
std::string tools(std::string_view more = "") {
  return std::format(R"("tools":[{}{}])", TOOL, more);
}

TEST(LlamaCppGenerateSettings, ValidationInOrder) {
  struct Case {
    std::string call;
    std::string expected;  // the reply, or the start of the error
  };
  const std::string bad_name = R"({"type":"function","function":{"name":"NAME","parameters":{}}})";
  // The search is case-sensitive, so it finds the NAME value and not the "name" key. The new name
  // goes in unescaped; one with a quote or backslash would have to arrive already escaped for
  // JSON.
  auto named = [&](std::string_view name) {
    std::string t = bad_name;
    return t.replace(t.find("NAME"), 4, name);
  };
  // In the std::format strings a doubled brace is one literal brace: {{{}}} comes out as an
  // opening brace, the argument and a closing brace. The first case breaks two rules at once, a
  // seed of 2^32 and a tool_choice without tools, and the seed error must win. The next seed is
  // one lower, the largest that fits, and passes.
  const std::vector<Case> cases = {
      // The seed check comes before any tool check.
      {R"({"seed":4294967296,"tool_choice":"auto"})",
       "error: invalid inference_config.seed=4294967296: exceeds the unsigned 32-bit maximum (4294967295); llama.cpp's "
       "sampler seed is limited to 32 bits"},
      {R"({"seed":4294967295})", "fine"},
      {std::format(R"({{{},"response_format":{{"type":"json_schema","json_schema":{{"schema":{{}}}}}}}})", tools()),
       "error: response_format is mutually exclusive with tools and tool_choice"},
      {R"({"response_format":{"type":"json_object"}})", "error: response_format.type must be \"json_schema\""},
      {R"({"response_format":{"type":"json_schema"}})", "error: response_format.json_schema.schema is required"},
      {R"({"response_format":{"type":"json_schema","json_schema":{"schema":[1]}}})",
       "error: response_format.json_schema.schema must be a JSON object"},
      {R"({"tool_choice":"auto"})", "error: tool_choice may only be set when tools is also set"},
      {R"({"tools":[]})", "error: tools must contain at least one tool"},
      {R"({"tools":[{"type":"fn","function":{"name":"a","parameters":{}}}]})",
       "error: tool at index 0: type must be \"function\" (got \"fn\")"},
      {std::format(R"({{"tools":[{}]}})", named("_x1")), "{\"content\":\"fine\",\"tool_calls\":[]}"},
      {std::format(R"({{"tools":[{}]}})", named("1abc")), "error: tool name \"1abc\" must match [A-Za-z_][A-Za-z0-9_-]*"},
      {std::format(R"({{"tools":[{}]}})", named("a b")), "error: tool name \"a b\" must match"},
      {std::format(R"({{"tools":[{}]}})", named("caf\u00e9")), "error: tool name \"caf\u00e9\" must match"},
      {std::format(R"({{"tools":[{}]}})", named("")), "error: tool name \"\" must match"},
      {std::format(R"({{{}}})", tools(std::string(",") + std::string(TOOL))), "error: duplicate tool name \"get-weather\""},
      {R"({"tools":[{"type":"function","function":{"name":"f","parameters":"x"}}]})",
       "error: tool \"f\" is missing object-typed \"parameters\""},
      {std::format(R"({{{},"tool_choice":"auto"}})", tools()), "{\"content\":\"fine\",\"tool_calls\":[]}"},
      {std::format(R"({{{},"tool_choice":"required"}})", tools()), "error: tool_choice constraint requires a tool_call"},
      // "none" still checks the tools, then generates plainly.
      {std::format(R"({{{},"tool_choice":"none"}})", tools()), "fine"},
      {std::format(R"({{"tools":[{}],"tool_choice":"none"}})", named("9")), "error: tool name \"9\" must match"},
      {std::format(R"({{{},"tool_choice":"get-weather"}})", tools()),
       "error: tool_choice must be one of \"auto\", \"required\", \"none\" (got \"get-weather\")"},
      {std::format(R"({{{},"tool_choice":{{"type":"fn","function":{{"name":"get-weather"}}}}}})", tools()),
       "error: tool_choice.type must be \"function\" (got \"fn\")"},
      {std::format(R"({{{},"tool_choice":{{"type":"function","function":{{"name":"other"}}}}}})", tools()),
       "error: tool_choice references unknown tool \"other\" (not in tools list)"},
  };
  // The reply is "fine" in each case, so only the settings decide the outcome. That is why
  // "required" fails here: the settings pass, but the text holds no tool call.
  for (const auto& c : cases) {
    const std::string got = run("fine", c.call);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.call << "\n got: " << got;
  }
}

TEST(LlamaCppGenerateSettings, PostProcessing) {
  struct Case {
    std::string reply;
    std::string call;
    std::string expected;
  };
  const std::string think = "<think>hmm</think>answer";
  // The thinking block goes only when "thinking" is false; true or unset keeps it. With tools the
  // reply is wrapped in an envelope, and the block is cut from its content. With a response_format
  // the arguments of the "extract" call become the whole answer, keys sorted, so b:1, a:2 returns
  // as a:2, b:1. In the last case the literals are split because "\xffb" would read the b as a
  // third hex digit, and \xe2\x82 is two bytes of a three-byte character.
  const std::vector<Case> cases = {
      {"", "{}", "error: generation produced no output"},
      {think, R"({"thinking":false})", "answer"},
      {think, R"({"thinking":true})", think},
      {think, "{}", think},
      {think, std::format(R"({{{}}})", tools()), R"({"content":"<think>hmm</think>answer","tool_calls":[]})"},
      {think, std::format(R"({{{},"thinking":false}})", tools()), R"({"content":"answer","tool_calls":[]})"},
      {std::string(CALL), std::format(R"({{{},"tool_choice":"required"}})", tools()),
       R"({"content":"","tool_calls":[{"function":{"arguments":"{\"city\":\"Oslo\"}","name":"get-weather"},"type":"function"}]})"},
      {R"(<tool_call>{"name":"other","arguments":{}}</tool_call>)",
       std::format(R"({{{},"tool_choice":{{"type":"function","function":{{"name":"get-weather"}}}}}})", tools()),
       "error: "},
      {R"(<tool_call>{"name":"extract","arguments":{"b":1,"a":2}}</tool_call>)",
       R"({"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"}}}})", R"({"a":2,"b":1})"},
      // Bytes that form no character become U+FFFD; a character cut off at the end is dropped.
      {"a\xff" "b\xe2\x82", "{}", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    const std::string got = run(c.reply, c.call);
    // Comparing only the start lets the case of the wrongly named tool expect just "error: " and
    // leave the wording open.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.reply << " / " << c.call << "\n got: " << got;
  }
}

// Options given at model load and settings given with a call meet here; the call's "{}" sets
// nothing, so what applies must come from the options.
TEST(LlamaCppGenerateSettings, ModelOptionsAreTheDefaults) {
  // Tools in the model's options apply to a call that sets none.
  json::Value options = json::parse(std::format("{{{}}}", tools())).value();
  // The first 14 characters are enough: an envelope with empty content shows that the tools were
  // in force and that the whole reply was taken as a call. Without tools the raw reply would come
  // back.
  EXPECT_EQ(run(std::string(CALL), "{}", ChatFormat::Hermes, options).substr(0, 14), R"({"content":"",)");
  LlamaCppGenerateAdapter adapter(config_of(json::Value::object()), "x", ChatFormat::Hermes);
  EXPECT_EQ(adapter.config().inference.max_tokens, 512u);
  // No prompts is a success with an empty list, even with null settings.
  auto none = adapter.perform_batch({}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Only the content string is changed. The object is written out again with sorted keys, so
// "content" moves ahead of "tool_calls" in the first case. Text that is not JSON comes back as it
// was, thinking tags included, and so does null content.
TEST(LlamaCppGenerateSettings, EnvelopeThinkingStrip) {
  EXPECT_EQ(strip_thinking_from_envelope_content(R"({"tool_calls":[],"content":"<think>x</think>y"})"),
            R"({"content":"y","tool_calls":[]})");
  EXPECT_EQ(strip_thinking_from_envelope_content("not json <think>x</think>"), "not json <think>x</think>");
  EXPECT_EQ(strip_thinking_from_envelope_content(R"({"content":null})"), R"({"content":null})");
}

const std::string LLAMA =
    (std::filesystem::path(OVRA_TEST_LOCAL_FIXTURES) / "hub/ovra-gguf/llama-tiny/main/llama-tiny.gguf").string();

// These tests load a real model file through the assembler, as a caller would. GoogleTest builds a
// new fixture object for each test, so notices and the cancel flag do not carry over.
class LlamaCppGenerate : public ::testing::Test {
 protected:
  // Defaults fill only the options a test leaves out, so a test can name one option and still get
  // a model that loads. A failed load marks the test as failed and returns null.
  std::unique_ptr<LanguageAdapter> load(json::Value options = json::Value::object()) {
    if (!options.contains("local_path")) options["local_path"] = LLAMA;
    if (!options.contains("n_ctx")) options["n_ctx"] = 128;  // the fixture's trained length
    // The fixture has no template of its own.
    if (!options.contains("chat_template")) options["chat_template"] = "chatml";
    auto a = ModelAssembler::get_language_adapter(Model{"m", "llamacpp_generate", std::move(options)});
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }
  // Runs a batch of one prompt and folds an error into the text, in the same form as run() above.
  // The settings and the prompt array are locals that live until the call returns.
  static std::string one(const LanguageAdapter& a, std::string_view prompt, std::string_view call) {
    const InferenceConfig s = settings(call);
    const std::string_view prompts[] = {prompt};
    auto out = a.perform_batch(prompts, &s);
    return out ? out->at(0) : "error: " + out.error().message();
  }
  ovra::testing::ScopedHostHooks hooks;
};

TEST_F(LlamaCppGenerate, GreedyAndSeededRunsRepeat) {
  auto a = load();
  ASSERT_TRUE(a);
  // Temperature 0 selects greedy decoding, so this text is the reference for the run below with
  // other sampler settings.
  const std::string greedy = one(*a, "hello world", R"({"temperature":0,"max_tokens":16})");
  // Without this check two identical error texts would count as a repeated run.
  EXPECT_FALSE(greedy.starts_with("error")) << greedy;
  // The seed, top-p and penalty do not touch greedy decoding.
  EXPECT_EQ(one(*a, "hello world", R"({"temperature":0,"max_tokens":16,"seed":7,"top_p":0.1,"repeat_penalty":2})"),
            greedy);
  const std::string seeded = one(*a, "hello world", R"({"temperature":0.7,"max_tokens":16,"seed":42})");
  EXPECT_FALSE(seeded.starts_with("error")) << seeded;
  // The same adapter serves both runs, so equal texts also show that the first left no sampler
  // state behind for the second.
  EXPECT_EQ(one(*a, "hello world", R"({"temperature":0.7,"max_tokens":16,"seed":42})"), seeded);
  // A budget of zero tokens yields empty text, which is reported with the same error as an empty
  // injected reply.
  EXPECT_EQ(one(*a, "hello world", R"({"max_tokens":0})"), "error: generation produced no output");
}

TEST_F(LlamaCppGenerate, PromptMustLeaveOnePosition) {
  // The prompt's length in tokens, from the refusal of a context too short for it.
  const std::string prompt = "the quick brown fox jumps over the lazy dog";
  // Four positions are far too few for this prompt, and the refusal states its length. Reading the
  // count from there keeps the test free of a number tied to the fixture's tokenizer.
  const std::string refused = one(*load({{"n_ctx", 4}}), prompt, "{}");
  std::smatch m;
  // This has to stop the test on a mismatch, because the next line converts the captured group to
  // a number.
  ASSERT_TRUE(std::regex_search(refused, m, std::regex("prompt is ([0-9]+) tokens but n_ctx is 4"))) << refused;
  const int count = std::stoi(m[1]);
  // A context of exactly the prompt's length is refused too: with count tokens in count positions,
  // nothing is left for a generated token.
  EXPECT_EQ(one(*load({{"n_ctx", count}}), prompt, "{}"),
            std::format("error: prompt is {} tokens but n_ctx is {}; reduce prompt or increase n_ctx at model load",
                        count, count));
  // One free position: one token, the same as a budget of one in a larger context.
  const std::string call = R"({"temperature":0,"max_tokens":16})";
  // The budget asks for 16 tokens, but count + 1 positions leave room for one, so the context is
  // the tighter limit and generation ends there without an error.
  const std::string last = one(*load({{"n_ctx", count + 1}}), prompt, call);
  EXPECT_EQ(last, one(*load(), prompt, R"({"temperature":0,"max_tokens":1})"));
  // With room for all 16 tokens the text differs. This rules out that the equality above holds
  // merely because the model stops after one token.
  EXPECT_NE(last, one(*load(), prompt, call));
}

TEST_F(LlamaCppGenerate, ToolFormatDetection) {
  // A Jinja template that mentions tools and the Hermes marker is inspected instead of the model's.
  const std::string hermes = "{% if tools %}<tool_call>{% endif %}{{ messages }}";
  auto a = load({{"chat_template", hermes}});
  const std::string call = std::format(R"({{{},"temperature":0,"max_tokens":8}})", tools());
  // The Hermes prompt with its tool list is longer than the fixture's 128 positions: rendered, so
  // detected.
  const std::string first = one(*a, "weather?", call);
  // Only the start is compared, since the rest of the message carries the token count of the
  // rendered prompt.
  EXPECT_TRUE(first.starts_with("error: prompt is ")) << first;
  // A template without tools: refused, and detection runs again on the next call.
  auto plain = load({{"chat_template", "{{ messages }}"}});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(one(*plain, "weather?", call),
              "error: model does not have tool-call support in its chat template, use a tool-aware model");
  // A built-in name is not a template to inspect: the notice, then the model's own template, which
  // this fixture lacks.
  auto named = load();
  EXPECT_EQ(one(*named, "weather?", call),
            "error: failed to load model: model has no usable chat template: the GGUF has no tokenizer.chat_template");
}

TEST_F(LlamaCppGenerate, BuiltInNameDetectsFromTheEmbeddedTemplateOnce) {
  const std::string notice =
      "[llamacpp] tools path ignores built-in-name chat_template override; detecting tool format from the GGUF's "
      "embedded template";
  // Three steps up from the file drop its name, "main" and "llama-tiny", which leaves the folder
  // that holds the fixture repositories side by side.
  const std::string tools_model =
      (std::filesystem::path(LLAMA).parent_path().parent_path().parent_path() / "llama-tiny-tools/main/llama-tiny-tools.gguf")
          .string();
  // The larger context leaves room for the tool prompt, which does not fit the default of 128. No
  // template is given here, so load() sets the built-in name "chatml".
  auto a = load({{"local_path", tools_model}, {"n_ctx", 1024}});
  ASSERT_TRUE(a);
  // The built-in name serves plain calls.
  EXPECT_FALSE(one(*a, "hello", R"({"temperature":0,"max_tokens":4})").starts_with("error")) << "plain";
  // A plain call needs no tool format, so it must not trigger the detection or its notice.
  EXPECT_EQ(std::ranges::count(hooks.notices(), notice), 0);
  const std::string call = std::format(R"({{{},"temperature":0,"max_tokens":8}})", tools());
  for (int i = 0; i < 2; ++i) {
    const std::string got = one(*a, "weather?", call);
    EXPECT_TRUE(got.starts_with(R"({"content":)")) << got;
  }
  // Two tool calls but one notice: a format once found is kept by the adapter, whereas the failed
  // detection in the test above is tried again.
  EXPECT_EQ(std::ranges::count(hooks.notices(), notice), 1);
}

TEST_F(LlamaCppGenerate, CancelStopsGeneration) {
  auto a = load();
  // The flag is raised after the load, so the load itself runs undisturbed and the cancel first
  // meets the generation.
  hooks.cancel = true;
  const std::string got = one(*a, "hello", R"({"temperature":0,"max_tokens":16})");
  // The cancel already shows while the context is being made, so it arrives wrapped in the context
  // error; the check below finds the actual cause inside that message.
  EXPECT_TRUE(got.starts_with("error: failed to create context")) << got;
  EXPECT_NE(got.find("aborted"), std::string::npos) << got;
}

}  // namespace
