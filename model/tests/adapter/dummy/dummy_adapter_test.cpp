// The dummy adapter: its float-text rule, constant outputs, tool guard, scripted tool calling
// (order, options that give no script, concurrent callers) and its validation probes.
#include "model/adapter/dummy/dummy.hpp"
#include "common/json/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

namespace {

using namespace ovra::model;
using ovra::json::Value;

Value parse(std::string_view text) { return ovra::json::parse(text).value(); }

// Fails loudly on options the adapter refuses, because value() is taken from the creation result,
// so the tests below can use the pointer without checking it.
std::unique_ptr<DummyAdapter> dummy(Value options) {
  return DummyAdapter::create(Model{"m", "dummy", std::move(options)}).value();
}

// Sends one batch of `prompts` identical prompts and keeps the response texts alone. The replay
// position lives in the adapter and moves with every prompt, so the result depends on the calls
// made before on the same adapter.
std::vector<std::string> tooled_texts(const DummyAdapter& a, std::size_t prompts) {
  std::vector<TooledPrompt> p(prompts, TooledPrompt{"ignored", {}});
  std::vector<std::string> out;
  for (auto& r : a.perform_batch(std::span<const TooledPrompt>(p), nullptr).value())
    out.push_back(r.response);
  return out;
}

// An empty optional in the table marks text that is no number. Blanks around a number, hex digits,
// separators and a bare sign, dot or exponent are refused, while a number out of range is still
// accepted: "1e39" becomes infinity and "1e-50" becomes zero.
TEST(DummyAdapter, TextThatSpellsANumberIsEmbeddedAsIt) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<std::string_view, std::optional<float>> cases[] = {
      {"1.5", 1.5f},
      {"abc", {}},
      {"", {}},
      {"-0", -0.0f},
      {" 2", {}},
      {"2 ", {}},
      {"+2", 2.0f},
      {"1e3", 1000.0f},
      {"1E-2", 0.01f},
      {"2.5e+1", 25.0f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},  // the nearest float
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"infin", {}},
      {"1e39", inf},
      {"-1e39", -inf},
      {"1e-50", 0.0f},
      {"1e-40", 1e-40f} /* subnormal */,
      {"3.4028236e38", inf},
      {"5.e3", 5000.0f},
      {"-.5", -0.5f},
      {"0.000e999", 0.0f},
      {".", {}},
      {"1e", {}},
      {"e5", {}},
      {"1.2.3", {}},
      {"0x10", {}},
      {"1,5", {}},
      {"--1", {}},
      {"+", {}},
      {"1_000", {}},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_float_text(text);
    // Has to be an assertion that stops the test: the lines below dereference both optionals and
    // rely on their agreeing.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!want) continue;
    EXPECT_EQ(*got, *want) << text;
    // Since -0.0f == 0.0f, the comparison above cannot tell "-0" from "0"; only the sign bit does.
    EXPECT_EQ(std::signbit(*got), std::signbit(*want)) << text;
  }
  // NaN is unequal even to itself, so these spellings cannot be rows of the table.
  for (std::string_view nan : {"nan", "NaN", "-nan", "+NAN"})
    EXPECT_TRUE(std::isnan(parse_float_text(nan).value()));

  auto a = dummy(nullptr);
  const std::string_view texts[] = {"1.5", "abc", "", "-0", " 2"};
  auto vectors = a->encode_batch(std::span<const std::string_view>(texts)).value();
  // A text that parses fills all three components with its value, so "1.5" gives {1.5, 1.5, 1.5}.
  // Text that does not parse, the empty one and " 2" included, falls back to the constant vector
  // instead of failing the batch.
  const std::vector<Embedding> want = {
      {1.5f, 1.5f, 1.5f}, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, {-0.0f, -0.0f, -0.0f}, {0.1f, 0.2f, 0.3f}};
  EXPECT_EQ(vectors, want);
  EXPECT_TRUE(std::signbit(vectors[3][0]));
  EXPECT_EQ(a->encode_query_batch(texts).value(), want);
  EXPECT_TRUE(a->encode_batch(std::span<const std::string_view>()).value().empty());
  // The adapter implements both encoder interfaces, and the cast selects whose dims() is asked.
  EXPECT_EQ(static_cast<const TextEncoderAdapter&>(*a).dims().value(), 3u);
  EXPECT_EQ(static_cast<const ImageEncoderAdapter&>(*a).dims().value(), 3u);
}

TEST(DummyAdapter, ConstantOutputs) {
  auto a = dummy(Value::object());
  const std::string_view prompts[] = {"a", "b", "c"};
  EXPECT_EQ(a->perform_batch(std::span<const std::string_view>(prompts), nullptr).value(),
            std::vector<std::string>(3, "Hello world!"));
  // Sampling settings and a system prompt are accepted without effect on plain prompts, unlike the
  // two settings tried next.
  InferenceConfig settings;
  settings.temperature = 1.0;
  settings.system_prompt = "ignored";
  EXPECT_EQ(a->perform_batch(std::span<const std::string_view>(prompts), &settings).value().size(), 3u);

  // A tool choice without any tool list is already enough for the refusal.
  InferenceConfig tools;
  tools.tool_choice = ToolChoice::mode("auto");
  EXPECT_EQ(a->perform_batch(std::span<const std::string_view>(prompts), &tools).error().message(),
            "provider 'dummy' does not support tools (only llamacpp_generate does today)");
  // An empty object counts as a response format: being set is what matters, not its content.
  InferenceConfig format;
  format.response_format = Value::object();
  EXPECT_EQ(a->perform_batch(std::span<const std::string_view>(prompts), &format).error().message(),
            "provider 'dummy' does not support response_format (only llamacpp_generate does today)");

  // Builds new readers for each call, because the inputs own them through unique pointers and are
  // handed over to the adapter. The bytes 1, 2, 3 form no image, yet the calls below succeed with
  // constant results.
  auto images = [] {
    ImageInputs i;
    i.push_back(std::make_unique<MemoryReader>(std::vector<std::uint8_t>{1, 2, 3}));
    i.push_back(probe_image_reader());
    return i;
  };
  EXPECT_EQ(a->perform_ocr_batch(images()).value(),
            (std::vector<std::vector<std::string>>{{"OCR dummy result..."}, {"OCR dummy result..."}}));
  EXPECT_EQ(a->encode_batch(images()).value(), std::vector<Embedding>(2, Embedding{0.1f, 0.2f, 0.3f}));
  EXPECT_TRUE(a->encode_batch(ImageInputs{}).value().empty());
}

TEST(DummyAdapter, EveryProbePasses) {
  auto a = dummy(nullptr);
  EXPECT_TRUE(static_cast<const TextEncoderAdapter&>(*a).validate());
  EXPECT_TRUE(static_cast<const ImageEncoderAdapter&>(*a).validate());
  EXPECT_TRUE(static_cast<const LanguageAdapter&>(*a).validate());
  EXPECT_TRUE(static_cast<const OcrAdapter&>(*a).validate());
}

// Five prompts against two entries take A, then B, then B again for the rest. The later single
// prompt also gets B, so the position carries over from one batch to the next. An entry may be an
// object or a one-element array holding a bare string.
TEST(DummyAdapter, ScriptIsReplayedInOrderAndStopsAtItsLast) {
  auto ab = dummy(parse(R"({"responses": [{"response": "A"}, {"response": "B"}]})"));
  EXPECT_EQ(tooled_texts(*ab, 5), (std::vector<std::string>{"A", "B", "B", "B", "B"}));
  EXPECT_EQ(tooled_texts(*ab, 1), std::vector<std::string>{"B"});

  auto three = dummy(parse(R"({"responses": [["0"], ["1"], ["2"]]})"));
  EXPECT_EQ(tooled_texts(*three, 2), (std::vector<std::string>{"0", "1"}));
  // The first call used up "0" and "1", so this one gets the remaining "2" and then its
  // repetition.
  EXPECT_EQ(tooled_texts(*three, 2), (std::vector<std::string>{"2", "2"}));
  // A fresh adapter starts again from the first response.
  EXPECT_EQ(tooled_texts(*dummy(parse(R"({"responses": [["0"], ["1"], ["2"]]})")), 1),
            std::vector<std::string>{"0"});

  // The array form of the options: the list alone.
  EXPECT_EQ(tooled_texts(*dummy(parse(R"([[{"response": "X"}]])")), 2), (std::vector<std::string>{"X", "X"}));
}

TEST(DummyAdapter, ScriptedResponsesComeBackWhole) {
  // An empty response text still makes a usable entry, and the unknown key beside the list does
  // not spoil the script.
  auto a =
      dummy(parse(R"({"responses": [{"response": "", "tool_calls": [{"name": "x", "arguments": {"a": 1}}],
                                          "tokens_in": 7, "tokens_out": 9, "error": "soft"}], "other": 1})"));
  const TooledPrompt prompts[] = {{"p", {}}};
  // Settings that carry tools pass here, whereas the overload for plain prompts refuses them.
  InferenceConfig tools;
  tools.tools = std::vector<ToolDef>{};  // not checked for tool calling
  auto out = a->perform_batch(prompts, &tools).value();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (TooledResponse{.response = "",
                                    .tool_calls = {{"x", parse(R"({"a": 1})")}},
                                    .tokens_in = 7,
                                    .tokens_out = 9,
                                    .error = "soft"}));
}

// A script is taken whole or not at all: a single unusable entry drops the good ones too. The
// token count 3000000000 is such a case, being above 2147483647, the largest signed 32-bit value.
TEST(DummyAdapter, OptionsWithoutAUsableScriptGiveTheDefaultResponse) {
  const std::string_view options[] = {
      "null",
      "{}",
      R"({"responses": []})",
      R"({"responses": null})",
      R"([])",
      R"([[{"response": "A"}], [{"response": "B"}]])",              // more than one element
      R"({"responses": [{"response": "A"}, {"tool_calls": []}]})",  // one entry lacks `response`
      R"({"responses": [{"response": "A", "tokens_in": 3000000000}]})",
      R"({"responses": {"response": "A"}})",
      R"("responses")",
      "42",
  };
  for (std::string_view text : options) {
    auto a = dummy(parse(text));
    // Checked apart from the output, so that a script which merely happened to answer with the
    // default text would not pass.
    EXPECT_TRUE(a->script().empty()) << text;
    const TooledPrompt prompts[] = {{"p", {}}, {"q", {}}};
    auto out = a->perform_batch(prompts, nullptr).value();
    EXPECT_EQ(out, std::vector<TooledResponse>(2, TooledResponse{.response = "Hello world!"})) << text;
  }
}

// Makes exactly as many calls as there are entries, 8 * 1000 = 8000, each entry naming its own
// index. A position handed out twice would leave another one unseen and the set below short of
// 8000.
TEST(DummyAdapter, ConcurrentCallersSeeDistinctScriptPositions) {
  constexpr std::size_t threads = 8, calls = 1000;
  Value responses = Value::array();
  for (std::size_t i = 0; i < threads * calls; ++i) responses.push_back({{"response", std::to_string(i)}});
  auto a = dummy(Value{{"responses", responses}});
  ASSERT_EQ(a->script().size(), threads * calls);

  // Sized before the threads start, so each one appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<std::string>> seen(threads);
  {
    // The workers join when this scope closes, which must happen before `seen` is read.
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (std::size_t i = 0; i < calls; ++i) seen[t].push_back(tooled_texts(*a, 1).at(0));
      });
  }
  std::set<std::string> distinct;
  for (const auto& s : seen) distinct.insert(s.begin(), s.end());
  EXPECT_EQ(distinct.size(), threads * calls);
  // Every position was handed out once, so the script is used up: the next call gets the last.
  EXPECT_EQ(tooled_texts(*a, 1).at(0), std::to_string(threads * calls - 1));
}

}  // namespace
