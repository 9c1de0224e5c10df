// The three tool-call chat formats without a model: prompts against golden files written by hand,
// detection, reply parsing and the envelope.
#include "model/adapter/llamacpp/chat_format.hpp"

#include "common/json/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ovra::adapter::llamacpp;
using ovra::model::ToolCall;
namespace json = ovra::json;

namespace {

// The directory comes from the build as a macro and holds two prompt files per format, one with a
// system prompt and one without.
const std::filesystem::path GOLDEN = OVRA_TEST_CHAT_GOLDEN;

// Binary mode keeps line endings as stored, since the golden comparison is byte for byte. A file
// that can't be opened records a failure and yields an empty string, so the caller carries on and
// its comparison fails as well.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// Text that doesn't parse is reported as a test failure with the text itself, and the caller goes
// on with a default value instead of reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Keys in the caller's order on purpose: the rendering writes them ascending.
const char* TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "description": "Météo à Zürich — °C",
    "parameters": {"type": "object", "required": ["city"], "properties": {
      "when": {"type": "object", "properties": {"day": {"type": "integer"}}, "required": ["day"]},
      "city": {"type": "string"}}}}},
  {"type": "function", "function": {"name": "noop", "parameters": {}}}
])";

// Each format renders the same tools and question twice, with and without a system prompt, and the
// whole prompt must equal its golden file. A change to any space or newline in a renderer
// therefore needs the matching file changed too.
TEST(ChatFormat, GoldenPrompts) {
  // The second tool has no description and empty parameters, so the golden files also fix how
  // absent parts are rendered, and the first puts non-ASCII text through the renderer.
  const json::Value tools = parse(TOOLS);
  // The name labels the trace and also picks the files: "hermes" reads hermes_system.txt and
  // hermes_plain.txt. A format added here needs both.
  for (const auto& [format, name] : {std::pair{ChatFormat::Hermes, "hermes"}, std::pair{ChatFormat::Llama3, "llama3"},
                                     std::pair{ChatFormat::Mistral, "mistral"}}) {
    SCOPED_TRACE(name);
    const auto& h = handler(format);
    EXPECT_EQ(h.render_prompt("You are terse.", "What is the weather?", tools),
              read_file(GOLDEN / std::format("{}_system.txt", name)));
    EXPECT_EQ(h.render_prompt(std::nullopt, "What is the weather?", tools),
              read_file(GOLDEN / std::format("{}_plain.txt", name)));
  }
}

// A tools value that is an object still renders without an error, but differently by format:
// Hermes leaves its tools block empty, Llama 3 keeps the instructions and lists nothing, and
// Mistral writes the value itself.
TEST(ChatFormat, ToolsThatAreNoArray) {
  const json::Value tools = parse(R"({"b": 1, "a": [true]})");
  const std::string hermes = handler(ChatFormat::Hermes).render_prompt(std::nullopt, "u", tools);
  // Only the tools block is searched for. The closing tag directly after the opening line shows
  // that nothing was listed between them.
  EXPECT_NE(hermes.find("XML tags:\n<tools>\n</tools>\n\n"), std::string::npos) << hermes;
  EXPECT_EQ(handler(ChatFormat::Llama3).render_prompt(std::nullopt, "u", tools),
            "<|start_header_id|>system<|end_header_id|>\n\nEnvironment: ipython\n\nYou have access to the following "
            "functions. To call a function, respond with JSON for a function call. Respond in the format {\"name\": "
            "function name, \"parameters\": dictionary of argument name and its value}. Do not use variables.\n\n"
            "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nu<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
  // The object comes out compact and with its keys ascending, so "a" precedes "b" although the
  // input has them the other way round.
  EXPECT_EQ(handler(ChatFormat::Mistral).render_prompt(std::nullopt, "u", tools),
            R"([AVAILABLE_TOOLS]{"a":[true],"b":1}[/AVAILABLE_TOOLS][INST]u[/INST])");
}

TEST(ChatFormat, PreservedTokens) {
  using V = std::vector<std::string_view>;
  // Copying into a vector gives both sides one type to compare, and makes the order of the tokens
  // count. Only views are copied, so the text behind them must outlive the call.
  auto tokens = [](ChatFormat f) { auto s = handler(f).preserved_tokens(); return V(s.begin(), s.end()); };
  EXPECT_EQ(tokens(ChatFormat::Hermes), (V{"<tool_call>", "</tool_call>"}));
  EXPECT_EQ(tokens(ChatFormat::Llama3), (V{"<|python_tag|>"}));
  EXPECT_EQ(tokens(ChatFormat::Mistral), (V{"[TOOL_CALLS]", "[ARGS]", "[CALL_ID]"}));
}

// The rows fix the precedence. A template that never mentions tools is refused, even when it holds
// a marker such as <tool_call>. Otherwise a marker in the template beats the architecture, and the
// architecture decides only when there is no marker, with Hermes for an unknown or absent one.
TEST(ChatFormat, Detection) {
  struct Case {
    std::string chat_template;
    std::optional<std::string_view> architecture;
    // No value means that detection must fail with the fixed message below.
    std::optional<ChatFormat> format;
  };
  // The first row holds two markers and expects Hermes, so <tool_call> wins over [TOOL_CALLS]. The
  // "Llama" row falls back to Hermes because architecture names are matched with their case.
  const Case cases[] = {
      {"{% if tools %}<tool_call>[TOOL_CALLS]", "mistral", ChatFormat::Hermes},
      {"{% if tools %}<|python_tag|>", "qwen2", ChatFormat::Llama3},
      {"{% if tools %}[TOOL_CALLS]", "llama", ChatFormat::Mistral},
      {"{% if tools %}", "qwen2", ChatFormat::Hermes},
      {"{% if tools %}", "llama", ChatFormat::Llama3},
      {"{% if tools %}", "llama4", ChatFormat::Llama3},
      {"{% if tools %}", "mistral3", ChatFormat::Mistral},
      {"{% if tools %}", "ministral", ChatFormat::Mistral},
      {"{% if tools %}", "Llama", ChatFormat::Hermes},
      {"{% if tools %}", std::nullopt, ChatFormat::Hermes},
      {"{{ messages }}", "llama", std::nullopt},
      {"<tool_call>", "llama", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The dash stands for an absent architecture, so a failing row can still be told apart in the
    // trace.
    SCOPED_TRACE(c.chat_template + " / " + std::string(c.architecture.value_or("-")));
    auto got = detect_chat_format(c.chat_template, c.architecture);
    if (c.format) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.format);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "model does not have tool-call support in its chat template, use a tool-aware model");
    }
  }
}

// One reply and its outcome. The last field decides how the expected text is read, and its default
// lets successful rows leave it out.
struct ParseCase {
  std::string name;
  ChatFormat format;
  std::string reply;
  // The envelope text, or the error message.
  std::string expected;
  bool fails = false;
};

// Sends each reply through dispatch, as the format tests below all do. The ASSERT macros need a
// function returning void, and a fatal failure leaves this function, so the rows after it are not
// run.
void run(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dispatch(c.format, c.reply);
    if (c.fails) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind(), ovra::model::ModelError::Kind::Any);
      EXPECT_EQ(got.error().message(), c.expected);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // The envelope is compared as text, so key order, spacing and escaping are part of what is
      // checked.
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// Content is the text outside the blocks joined without trimming: "Let me check. ", " and " and "
// done" give two spaces on each side of "and". One block without a usable name fails the whole
// reply.
TEST(ChatFormat, ParseHermes) {
  const auto H = ChatFormat::Hermes;
  // Arguments are written back as JSON text inside a string. Missing arguments become {}, while an
  // explicit null stays null and a string gets a second layer of quotes.
  run({
      {"text around two blocks", H,
       "Let me check. <tool_call>\n{\"name\": \"a\", \"arguments\": {\"x\": 1}}\n</tool_call> and <tool_call>{\"name\": "
       "\"b\"}</tool_call> done",
       R"({"content":"Let me check.  and  done","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"a"},"type":"function"},{"function":{"arguments":"{}","name":"b"},"type":"function"}]})"},
      {"an open marker without a close", H, "before <tool_call>{\"name\": \"a\"}",
       R"({"content":"before <tool_call>{\"name\": \"a\"}","tool_calls":[]})"},
      {"string arguments stay a string", H, "<tool_call>{\"name\": \"a\", \"arguments\": \"{\\\"x\\\":1}\"}</tool_call>",
       R"({"content":"","tool_calls":[{"function":{"arguments":"\"{\\\"x\\\":1}\"","name":"a"},"type":"function"}]})"},
      {"the name is not trimmed", H, "<tool_call>{\"name\": \" a \", \"arguments\": null}</tool_call>",
       R"({"content":"","tool_calls":[{"function":{"arguments":"null","name":" a "},"type":"function"}]})"},
      {"no calls", H, "  just text \n", R"({"content":"  just text \n","tool_calls":[]})"},
      {"an empty name", H, "<tool_call>{\"name\": \"\"}</tool_call>",
       "hermes: tool_call is missing required non-empty \"name\"", true},
      {"a name that is no string", H, "<tool_call>{\"name\": 3}</tool_call>",
       "hermes: tool_call is missing required non-empty \"name\"", true},
      {"a block that is no object", H, "<tool_call>[1]</tool_call>",
       "hermes: tool_call is missing required non-empty \"name\"", true},
  });
}

// Content is what precedes the first [TOOL_CALLS]. After it comes either a JSON array or name,
// [ARGS] and object segments. Names are trimmed here, unlike in Hermes.
TEST(ChatFormat, ParseMistral) {
  const auto M = ChatFormat::Mistral;
  // In the segmented row the call id, the " = " before the object and the final " tail" are all
  // dropped. Object ends are found by balancing braces, and those inside strings must not count,
  // or "a}b" would cut the object short.
  run({
      {"the array form", M,
       "Sure.[TOOL_CALLS] [{\"name\": \" a \", \"arguments\": {\"x\": 1}}, {\"name\": \"b\"}] ",
       R"({"content":"Sure.","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"a"},"type":"function"},{"function":{"arguments":"{}","name":"b"},"type":"function"}]})"},
      {"the segmented form with a call id", M,
       "pre[TOOL_CALLS]a[ARGS]{\"x\": 1} [TOOL_CALLS] b [CALL_ID]123456789[ARGS] = {\"y\": [2]} tail",
       R"({"content":"pre","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"a"},"type":"function"},{"function":{"arguments":"{\"y\":[2]}","name":"b"},"type":"function"}]})"},
      {"braces and escaped quotes inside strings", M, R"([TOOL_CALLS]f[ARGS]{"s": "a}b\"{", "o": {"t": "}"}}[TOOL_CALLS]g[ARGS]{})",
       R"({"content":"","tool_calls":[{"function":{"arguments":"{\"o\":{\"t\":\"}\"},\"s\":\"a}b\\\"{\"}","name":"f"},"type":"function"},{"function":{"arguments":"{}","name":"g"},"type":"function"}]})"},
      {"no marker", M, "plain [ARGS] text", R"({"content":"plain [ARGS] text","tool_calls":[]})"},
      {"no [ARGS]", M, "[TOOL_CALLS] f {\"x\": 1}", "mistral: [TOOL_CALLS] present but no [ARGS] segment found", true},
      {"[ARGS] without an object", M, "[TOOL_CALLS]f[ARGS] [1]", "mistral: [ARGS] not followed by a JSON object", true},
      {"an unbalanced object", M, "[TOOL_CALLS]f[ARGS]{\"x\": {\"y\": 1}", "mistral: unbalanced JSON object after [ARGS]", true},
      {"a missing name", M, "[TOOL_CALLS]x[ARGS]{} [TOOL_CALLS] [CALL_ID]7[ARGS]{}",
       "mistral: tool_call is missing required non-empty \"name\"", true},
      // Text before a later call belongs to its name: only the markers at its start are dropped.
      {"text between calls", M, "[TOOL_CALLS]a[ARGS]{} so [TOOL_CALLS]b[ARGS]{}",
       R"({"content":"","tool_calls":[{"function":{"arguments":"{}","name":"a"},"type":"function"},{"function":{"arguments":"{}","name":"so [TOOL_CALLS]b"},"type":"function"}]})"},
      {"an array element without a name", M, "[TOOL_CALLS][{\"name\": \" \"}]",
       "mistral: tool_call is missing required non-empty \"name\"", true},
  });
}

// Here a reply that isn't a usable call is no error: prose, broken JSON and an empty name all come
// back unchanged as content, so none of these rows sets the failure flag.
TEST(ChatFormat, ParseLlama3) {
  const auto L = ChatFormat::Llama3;
  // The first row carries both keys, and "parameters" wins over "arguments". The tag and the
  // whitespace around it don't reach the content.
  run({
      {"python tag with parameters", L, " <|python_tag|> {\"name\": \"a\", \"parameters\": {\"x\": 1}, \"arguments\": 2}\n",
       R"({"content":"","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"a"},"type":"function"}]})"},
      {"arguments only", L, "{\"name\": \"a\", \"arguments\": [1]}",
       R"({"content":"","tool_calls":[{"function":{"arguments":"[1]","name":"a"},"type":"function"}]})"},
      {"neither", L, "{\"name\": \"a\"}",
       R"({"content":"","tool_calls":[{"function":{"arguments":"{}","name":"a"},"type":"function"}]})"},
      {"prose", L, " It is sunny. ", R"({"content":" It is sunny. ","tool_calls":[]})"},
      {"an empty name", L, " {\"name\": \"\", \"parameters\": {}}", R"({"content":" {\"name\": \"\", \"parameters\": {}}","tool_calls":[]})"},
      {"invalid JSON", L, "{\"name\": ", R"({"content":"{\"name\": ","tool_calls":[]})"},
  });
}

// The JSON reader's message follows the fixed start of each invalid-JSON text.
TEST(ChatFormat, InvalidJsonCarriesTheReaderMessage) {
  // The closing tag matters: without it the reply would count as plain text and never reach the
  // JSON reader.
  auto hermes = dispatch(ChatFormat::Hermes, "<tool_call>{\"name\": </tool_call>");
  ASSERT_FALSE(hermes);
  EXPECT_TRUE(hermes.error().message().starts_with("hermes: invalid tool_call JSON: ")) << hermes.error().message();
  // The reader's own wording isn't fixed, only that something follows the prefix.
  EXPECT_GT(hermes.error().message().size(), std::string_view("hermes: invalid tool_call JSON: ").size());
  // The braces balance, so the object is cut out whole and it is the bad literal inside that
  // fails, not the balance check.
  auto mistral = dispatch(ChatFormat::Mistral, "[TOOL_CALLS]f[ARGS]{\"x\": tru}");
  ASSERT_FALSE(mistral);
  EXPECT_TRUE(mistral.error().message().starts_with("mistral: invalid [ARGS] JSON: ")) << mistral.error().message();
  EXPECT_TRUE(mistral.error().message().ends_with("; payload=\"{\\\"x\\\": tru}\"")) << mistral.error().message();
  // An array left open is reported as invalid JSON, with no balance error of its own as for
  // objects. The payload is quoted without the spaces around it.
  auto array = dispatch(ChatFormat::Mistral, "[TOOL_CALLS] [{\"name\": \"a\"}  ");
  ASSERT_FALSE(array);
  EXPECT_TRUE(array.error().message().starts_with("mistral: invalid [TOOL_CALLS] JSON: ")) << array.error().message();
  EXPECT_TRUE(array.error().message().ends_with("; payload=\"[{\\\"name\\\": \\\"a\\\"}\"")) << array.error().message();
}

}  // namespace
