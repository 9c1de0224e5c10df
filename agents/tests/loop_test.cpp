// The reasoning loop against a scripted model, a fake tool invoker and a recorder that keeps what
// it was given.
#include "agents/loop.hpp"

#include "agents/payloads.hpp"
#include "common/json/write.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace ovra::agents {
namespace {

using model::ModelError;
using model::ToolCall;
using model::TooledPrompt;
using model::TooledResponse;

// Answers each call with the next scripted result (a blank reply once the script is spent).
class ScriptedModel final : public model::TooledLanguageAdapter {
 public:
  // Each entry is the result of a whole batch, so a test can script a failed call or a successful
  // one that holds no response, as well as a normal reply.
  std::deque<model::ModelResult<std::vector<TooledResponse>>> script;
  mutable std::vector<std::string> prompts;
  // Filled even when keep_prompts is off, so a test with huge prompts can measure their growth
  // without keeping a copy of each.
  mutable std::vector<std::size_t> prompt_sizes;
  bool keep_prompts = true;

  void reply(TooledResponse r) { script.push_back(std::vector<TooledResponse>{std::move(r)}); }

  // Also checks the loop's side of the contract: one prompt in each batch and no inference config.
  model::ModelResult<std::vector<TooledResponse>> perform_batch(std::span<const TooledPrompt> batch,
                                                                const model::InferenceConfig* config) const override {
    EXPECT_EQ(batch.size(), 1u);
    EXPECT_EQ(config, nullptr);
    prompt_sizes.push_back(batch[0].prompt.size());
    if (keep_prompts) prompts.push_back(batch[0].prompt);
    // The interface makes this method const, but taking a reply off the script changes it. The
    // cast is sound as long as the object itself is not declared const, which holds for the models
    // in these tests.
    auto& self = const_cast<ScriptedModel&>(*this);
    if (self.script.empty()) return std::vector<TooledResponse>{TooledResponse{}};
    auto next = std::move(self.script.front());
    self.script.pop_front();
    return next;
  }
};

// Answers a batch by calling `run` once for each call, in order, so result i belongs to call i.
// The batch sizes let a test tell one batch of two from two batches of one.
class FakeInvoker final : public ToolInvoker {
 public:
  std::function<std::expected<json::Value, std::string>(const ToolCall&)> run = [](const ToolCall&) {
    return json::Value::array();
  };
  std::vector<std::size_t> batch_sizes;

  std::vector<std::expected<json::Value, std::string>> invoke_batch(std::span<const ToolCall> calls) override {
    batch_sizes.push_back(calls.size());
    std::vector<std::expected<json::Value, std::string>> out;
    for (const auto& c : calls) out.push_back(run(c));
    return out;
  }
};

// Holds copies of the payloads, so tests can inspect them after the pointers passed to record are
// gone. An empty optional means the pointer was null, which differs from a payload that is a JSON
// null.
struct Recorded {
  ActionType type;
  std::optional<json::Value> request, response;
};

class FakeRecorder final : public ActionRecorder {
 public:
  std::vector<Recorded> rows;
  // Index of the record that fails. With 3, three rows are stored and the fourth attempt fails;
  // since nothing is added on failure, further attempts would fail too.
  std::optional<std::size_t> fail_at;
  bool keep_payloads = true;
  // Total bytes of the `contents` texts in both payloads, counted even when the payloads
  // themselves are not kept.
  std::size_t payload_bytes = 0;

  std::expected<std::string, std::string> record(ActionType type, const json::Value* request,
                                                 const json::Value* response) override {
    if (fail_at && rows.size() == *fail_at) return std::unexpected(std::string("disk full"));
    // A `contents` value has to be a string here, because its size is read through a string
    // reference.
    for (const json::Value* p : {request, response})
      if (p && p->contains("contents")) payload_bytes += p->at("contents").get_ref<const std::string&>().size();
    Recorded r{type, std::nullopt, std::nullopt};
    if (keep_payloads) {
      if (request) r.request = *request;
      if (response) r.response = *response;
    }
    rows.push_back(std::move(r));
    // The number is taken after the row is added, so ids start at id-1 and the row at index i has
    // id i + 1.
    return "id-" + std::to_string(rows.size());
  }

  std::vector<ActionType> types() const {
    std::vector<ActionType> out;
    for (const auto& r : rows) out.push_back(r.type);
    return out;
  }
};

TooledResponse text(std::string t, std::optional<std::string> error = std::nullopt) {
  TooledResponse r;
  r.response = std::move(t);
  r.error = std::move(error);
  return r;
}

TooledResponse calls(std::vector<ToolCall> c, std::string t = {}, std::optional<std::string> error = std::nullopt) {
  TooledResponse r = text(std::move(t), std::move(error));
  r.tool_calls = std::move(c);
  return r;
}

// Holds everything one turn needs. A test scripts the model and adjusts the fakes first, then
// calls run and reads what the fakes kept. An empty `schema` leaves the answer as free text.
struct Turn {
  ScriptedModel model;
  FakeInvoker invoker;
  FakeRecorder recorder;
  std::vector<OutputField> schema;
  std::vector<ToolSummary> tools{{"lookup", "Looks things up."}};

  // The tool is passed in two forms: `tools` as the summaries listed in the prompt text, `defs` as
  // the definitions for the model. The delegate list is left empty.
  std::expected<ReasoningLoopOutcome, ReasoningLoopError> run(std::vector<LoggedAction> prior = {}) {
    std::vector<model::ToolDef> defs{{"function", {"lookup", "Looks things up.", json::Value::object()}}};
    return run_reasoning_loop("Be brief.", tools, defs, {}, "What is up?", schema, std::move(prior), model, invoker,
                              recorder);
  }
};

TEST(AssembleThoughtPrompt, EmptyListsSayNone) {
  EXPECT_EQ(assemble_thought_prompt({"Be kind.", {}, {}, "Hi", {}}),
            "Instructions:\nBe kind.\n\n"
            "Tools available: none\n\n"
            "Delegate agents available: none\n\n"
            "User request:\nHi\n\n"
            "Prior actions this request: none yet");
}

TEST(AssembleThoughtPrompt, ListsEveryEntryOnItsOwnLine) {
  // Texts enter as they are, without escaping: a newline in a delegate's description continues on
  // a line without a dash, and an empty description leaves the space after the colon.
  const ToolSummary tools[] = {{"a", "does a"}, {"b", ""}};
  const DelegateSummary delegates[] = {{"helper", "helps\nacross lines"}};
  const LoggedAction actions[] = {{"user_prompt", "earlier"}, {"tool_call:a", "{\"x\":1}"}};
  EXPECT_EQ(assemble_thought_prompt({"I\n\nII", tools, delegates, "Do it", actions}),
            "Instructions:\nI\n\nII\n\n"
            "Tools available:\n- a: does a\n- b: \n\n"
            "Delegate agents available:\n- helper: helps\nacross lines\n\n"
            "User request:\nDo it\n\n"
            "Prior actions this request:\n- [user_prompt] earlier\n- [tool_call:a] {\"x\":1}");
}

TEST(ReasoningLoop, APlainAnswerIsRecordedAfterItsRequest) {
  Turn t;
  t.model.reply(text("  It is up.\n"));
  auto out = t.run();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, "  It is up.\n");
  // The request took id-1, so the answer's own record is id-2.
  EXPECT_EQ(out->answer_action_id, "id-2");
  EXPECT_EQ(t.recorder.types(), (std::vector{ActionType::ModelRequest, ActionType::Answer}));
  // The request record holds the very prompt that was sent, not a summary of it.
  EXPECT_EQ(*t.recorder.rows[0].request, json::Value({{"contents", t.model.prompts[0]}}));
  EXPECT_FALSE(t.recorder.rows[0].response);
  EXPECT_FALSE(t.recorder.rows[1].request);
  EXPECT_EQ(*t.recorder.rows[1].response, json::Value({{"contents", "  It is up.\n"}}));
}

TEST(ReasoningLoop, AnAnswersOwnErrorIsDroppedAndPriorActionsAreShown) {
  Turn t;
  // An error beside usable text does not stop the answer, and it is left out of both the record
  // and the outcome.
  t.model.reply(text("done", "a warning"));
  auto out = t.run({{"user_prompt", "before"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*t.recorder.rows[1].response, json::Value({{"contents", "done"}}));
  EXPECT_TRUE(t.model.prompts[0].ends_with("Prior actions this request:\n- [user_prompt] before"));
}

TEST(ReasoningLoop, BlankRepliesGiveUpAfterTwentyFiveCalls) {
  Turn t;
  // Thirty replies are scripted so that the limit of 25 ends the turn, not an exhausted script.
  // Every second reply is only whitespace, which must count as blank too.
  for (int i = 0; i < 30; ++i) t.model.reply(text(i % 2 ? " \n\t" : ""));
  auto out = t.run();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ReasoningLoopError::MaxIterationsExceeded>());
  EXPECT_EQ(out.error().message(), "gave up after 25 reasoning iterations without reaching an answer");
  EXPECT_EQ(t.model.prompts.size(), 25u);
  ASSERT_EQ(t.recorder.rows.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(t.recorder.rows[i].type, i % 2 ? ActionType::ModelResponse : ActionType::ModelRequest);
    // Odd rows are the responses. Row 3 belongs to the whitespace reply and still stores empty
    // contents, so the whitespace is not kept.
    if (i % 2) {
      EXPECT_EQ(*t.recorder.rows[i].response, json::Value({{"contents", ""}}));
    }
  }
  std::string lines;
  // The 25th prompt is built before its own reply arrives, so it shows only the 24 earlier blanks.
  for (int i = 0; i < 24; ++i) lines += "\n- [model_response] (empty response; retrying)";
  EXPECT_TRUE(t.model.prompts[24].ends_with("Prior actions this request:" + lines));
}

TEST(ReasoningLoop, ABlankReplyWithAnErrorShowsTheError) {
  Turn t;
  t.model.reply(text("", "bad tool call"));
  t.model.reply(text("ok"));
  ASSERT_TRUE(t.run());
  // Unlike an answer's error, that of a blank reply is recorded, and the next prompt gives it to
  // the model in place of the retry text.
  EXPECT_EQ(*t.recorder.rows[1].response, json::Value({{"contents", ""}, {"error", "bad tool call"}}));
  EXPECT_TRUE(t.model.prompts[1].ends_with("- [model_response] (empty response; error: bad tool call)"));
}

TEST(ReasoningLoop, ToolCallsAreRecordedInOrderAndShownInTheNextPrompt) {
  Turn t;
  t.model.reply(calls({{"lookup", {{"q", "a"}}}, {"lookup", json::Value::array({1, 2})}}));
  t.model.reply(text("answer"));
  int n = 0;
  // The counter outlives each call through the reference capture: the first call succeeds and the
  // second fails. A failed tool does not end the turn; its error becomes a response the model can
  // react to.
  t.invoker.run = [&](const ToolCall&) -> std::expected<json::Value, std::string> {
    if (n++ == 0) return json::Value("ok");
    return std::unexpected(std::string("Tool error: boom"));
  };
  auto out = t.run();
  ASSERT_TRUE(out) << out.error().message();
  // Both calls are recorded before the batch runs, and the results follow in call order. This
  // grouping lets history rendering pair responses with calls by position alone.
  EXPECT_EQ(t.recorder.types(),
            (std::vector{ActionType::ModelRequest, ActionType::ModelResponse, ActionType::ToolCall, ActionType::ToolCall,
                         ActionType::ToolResponse, ActionType::ToolResponse, ActionType::ModelRequest, ActionType::Answer}));
  EXPECT_EQ(t.invoker.batch_sizes, std::vector<std::size_t>{2});
  EXPECT_EQ(*t.recorder.rows[1].response, json::Value({{"contents", ""}}));
  EXPECT_EQ(*t.recorder.rows[2].request, json::Value({{"tool_name", "lookup"}, {"arguments", {{"q", "a"}}}}));
  // A result is stored as JSON text, so the string ok keeps its quotes. A failed call stores empty
  // contents with the error under its own key.
  EXPECT_EQ(*t.recorder.rows[4].response, json::Value({{"contents", "\"ok\""}}));
  EXPECT_EQ(*t.recorder.rows[5].response, json::Value({{"contents", ""}, {"error", "Tool error: boom"}}));
  EXPECT_TRUE(t.model.prompts[1].ends_with("Prior actions this request:\n"
                                           "- [model_response] (reasoning step; see tool calls below)\n"
                                           "- [tool_call:lookup] {\"q\":\"a\"}\n"
                                           "- [tool_call:lookup] [1,2]\n"
                                           "- [tool_response:lookup] \"ok\"\n"
                                           "- [tool_response:lookup] error: Tool error: boom"));
}

TEST(ReasoningLoop, SleepIsRecordedAsSleepAndWakeUp) {
  Turn t;
  // Only the exact name `sleep` changes the recorded types; `Sleep` is treated as an ordinary
  // tool. The prompt labels both kinds with tool_call, so the model sees no difference in form.
  t.model.reply(calls({{"sleep", {{"seconds", 0}}}, {"Sleep", json::Value::object()}}, "napping"));
  t.model.reply(text("awake"));
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.recorder.types(),
            (std::vector{ActionType::ModelRequest, ActionType::ModelResponse, ActionType::Sleep, ActionType::ToolCall,
                         ActionType::WakeUp, ActionType::ToolResponse, ActionType::ModelRequest, ActionType::Answer}));
  EXPECT_NE(t.model.prompts[1].find("- [model_response] napping\n- [tool_call:sleep] {\"seconds\":0}"), std::string::npos);
}

TEST(ReasoningLoop, AToolStepsOwnErrorIsShownWhenItHasNoText) {
  Turn t;
  // The reply has calls but no text, so its error takes the place of the usual reasoning
  // placeholder. Null arguments are passed on and shown as null.
  t.model.reply(calls({{"lookup", nullptr}}, "", "one call was cut"));
  t.model.reply(text("fine"));
  t.invoker.run = [](const ToolCall&) -> std::expected<json::Value, std::string> {
    // The keys are given as b, a, but the stored text has them sorted, which keeps equal results
    // equal as text.
    return json::Value({{"b", {1, 2}}, {"a", {{"z", nullptr}}}});
  };
  ASSERT_TRUE(t.run());
  EXPECT_EQ(*t.recorder.rows[1].response, json::Value({{"contents", ""}, {"error", "one call was cut"}}));
  // An object result is stored as its compact text, not as a nested object.
  EXPECT_EQ(*t.recorder.rows[3].response, json::Value({{"contents", R"({"a":{"z":null},"b":[1,2]})"}}));
  EXPECT_NE(t.model.prompts[1].find("- [model_response] (reasoning step; error: one call was cut)\n"
                                    "- [tool_call:lookup] null\n- [tool_response:lookup] {\"a\":{\"z\":null},\"b\":[1,2]}"),
            std::string::npos);
}

TEST(CoerceOutput, HoldsTheAnswerToTheSchema) {
  const std::vector<OutputField> summary{{"summary", "TEXT", std::nullopt}};
  // Well-formed JSON, but 200 arrays deep: it must be refused with an error instead of being
  // followed to its end.
  std::string deep(200, '[');
  deep = "{\"summary\": " + deep + std::string(200, ']') + "}";
  struct Case {
    std::string answer;
    std::vector<OutputField> schema;
    std::expected<std::string, std::string> out;
  };
  // With an empty schema the answer is returned untouched, spaces included, and need not be JSON.
  // With fields it is parsed and written again compactly: keys are sorted, unknown ones such as
  // `b` stay, and a required field may be null but not absent. An array holding a matching object
  // is still refused.
  const Case cases[] = {
      {"  not json at all ", {}, "  not json at all "},
      {" \n{\"summary\": \"x\", \"b\": 1}  ", summary, R"({"b":1,"summary":"x"})"},
      {R"({"summary": null})", summary, R"({"summary":null})"},
      {R"({"b": 1})", summary, std::unexpected("final answer is missing required field 'summary'")},
      {R"([{"summary": 1}])", summary,
       std::unexpected("final answer must be a JSON object matching the requested output schema")},
      {R"("summary")", summary,
       std::unexpected("final answer must be a JSON object matching the requested output schema")},
      {deep, summary, std::unexpected("final answer is not valid JSON: recursion limit exceeded")},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_output(c.answer, c.schema), c.out) << c.answer;
  // Text after a complete value is refused as well, so an object followed by a remark or a second
  // object does not pass. For these inputs only the start of the message is fixed.
  for (const char* broken : {"summary: x", "{\"summary\": 1} trailing", "{\"summary\": 1}{}", ""}) {
    auto out = coerce_output(broken, summary);
    ASSERT_FALSE(out) << broken;
    EXPECT_TRUE(out.error().starts_with("final answer is not valid JSON: ")) << out.error();
  }
}

TEST(ReasoningLoop, AnAnswerOutsideTheSchemaEndsTheTurnUnrecorded) {
  Turn t;
  t.schema = {{"summary", "TEXT", std::nullopt}};
  t.model.reply(text(R"({"b": 1})"));
  auto out = t.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "final answer could not be coerced into the requested output schema: final answer is missing required field "
            "'summary'");
  // The answer is held to the schema before it is recorded, so a refused one leaves just the
  // request row.
  EXPECT_EQ(t.recorder.types(), std::vector{ActionType::ModelRequest});

  Turn ok;
  ok.schema = t.schema;
  ok.model.reply(text(R"( {"summary": "x", "b": 1} )"));
  auto answer = ok.run();
  ASSERT_TRUE(answer);
  // The rewritten text is both returned and recorded, so the caller and the stored row agree.
  EXPECT_EQ(answer->answer, R"({"b":1,"summary":"x"})");
  EXPECT_EQ(*ok.recorder.rows[1].response, json::Value({{"contents", R"({"b":1,"summary":"x"})"}}));
}

TEST(ReasoningLoop, ModelFailuresEndTheTurn) {
  Turn none;
  // The call succeeds but holds no response at all. This differs from a blank response, which
  // would be retried.
  none.model.script.push_back(std::vector<TooledResponse>{});
  auto out = none.run();
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is<ReasoningLoopError::ModelFailed>());
  EXPECT_EQ(out.error().message(), "The model did not output a result, this should not happen");

  Turn failed;
  failed.model.script.push_back(std::unexpected(ModelError::any("HTTP 503 from the model service")));
  out = failed.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "HTTP 503 from the model service");
  EXPECT_EQ(failed.recorder.types(), std::vector{ActionType::ModelRequest});
}

TEST(ReasoningLoop, AFailedRecordEndsTheTurnAtEachPoint) {
  // Record points: request, response, two calls, two results, request, answer.
  for (std::size_t k = 0; k < 8; ++k) {
    Turn t;
    t.recorder.fail_at = k;
    t.model.reply(calls({{"lookup", 1}, {"lookup", 2}}));
    t.model.reply(text("done"));
    auto out = t.run();
    ASSERT_FALSE(out) << k;
    ASSERT_TRUE(out.error().is<ReasoningLoopError::RecordFailed>()) << k;
    EXPECT_EQ(out.error().message(), "failed to record action: disk full");
    EXPECT_EQ(t.recorder.rows.size(), k);
    // Records 0 to 3 are the request, the response and both calls. A failure there must keep the
    // tools from running; from 4 on, the batch has already run when its result cannot be recorded.
    EXPECT_EQ(t.invoker.batch_sizes.size(), k <= 3 ? 0u : 1u) << k;
    // At 0 the request cannot be recorded and the model is never asked. From 1 to 6 it was asked
    // once, since 6 is the second request; at 7 the second reply has arrived and its answer fails.
    EXPECT_EQ(t.model.prompts.size(), k == 0 ? 0u : k <= 6 ? 1u : 2u) << k;
  }
}

TEST(ReasoningLoop, TheLastStepsToolsRunWithoutAnotherModelCall) {
  Turn t;
  for (int i = 0; i < 30; ++i) t.model.reply(calls({{"lookup", i}}));
  auto out = t.run();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<ReasoningLoopError::MaxIterationsExceeded>());
  EXPECT_EQ(t.model.prompts.size(), 25u);
  EXPECT_EQ(t.invoker.batch_sizes.size(), 25u);
  // Each step records a request, a response, one call and one result, so 25 steps give 100 rows.
  // The last row being a result shows that the final batch was completed.
  EXPECT_EQ(t.recorder.rows.size(), 25u * 4);
  EXPECT_EQ(t.recorder.rows.back().type, ActionType::ToolResponse);
}

TEST(ReasoningLoop, ANullRecorderGivesNoAnswerId) {
  ScriptedModel model;
  model.reply(text("hi"));
  FakeInvoker invoker;
  NullActionRecorder recorder;
  auto out = run_reasoning_loop("i", {}, {}, {}, "r", {}, {}, model, invoker, recorder);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->answer, "hi");
  EXPECT_EQ(out->answer_action_id, "");
}

// A 40 MB result is held once in its record and once in each later prompt: every prompt after it
// is larger than the one before by the few short lines its step added.
TEST(ReasoningLoop, AHugeToolResultIsCarriedOnceAndPromptsGrowByTheirNewLines) {
  Turn t;
  // Both copies are switched off because 24 of the 25 prompts carry the big result, which would
  // otherwise pile up to about a gigabyte in each fake.
  t.model.keep_prompts = false;
  t.recorder.keep_payloads = false;
  const std::string big(40u << 20, 'x');
  t.model.reply(calls({{"lookup", "big"}}));
  for (int i = 0; i < 30; ++i) t.model.reply(calls({{"lookup", "small"}}));
  t.invoker.run = [&](const ToolCall& c) -> std::expected<json::Value, std::string> {
    if (c.arguments == "big") return json::Value(big);
    return json::Value(1);
  };
  auto out = t.run();
  ASSERT_FALSE(out);
  const auto& sizes = t.model.prompt_sizes;
  ASSERT_EQ(sizes.size(), 25u);
  // The second prompt is the first to carry the result. The bound of 4096 spare bytes leaves no
  // room for a second copy.
  EXPECT_GT(sizes[1], big.size());
  EXPECT_LT(sizes[1], big.size() + 4096);
  // Measured from the second prompt on, because the growth before it includes the big result.
  // Later steps add the same lines each time, so the growth must be exactly equal, not just small.
  const std::size_t step = sizes[2] - sizes[1];
  EXPECT_LT(step, 200u);
  for (std::size_t i = 3; i < sizes.size(); ++i) EXPECT_EQ(sizes[i] - sizes[i - 1], step) << i;
  // The requests carry each prompt; of the results only the big one is large.
  std::size_t prompts = 0;
  for (std::size_t s : sizes) prompts += s;
  // Request records sum to `prompts`, and the big result adds its size plus two quotes, hence
  // strictly greater. The upper bound leaves room for the short contents but not for another copy
  // of the big one.
  EXPECT_GT(t.recorder.payload_bytes, prompts + big.size());
  EXPECT_LT(t.recorder.payload_bytes, prompts + big.size() + 4096 + 25 * 64);
}

TEST(ReasoningLoop, TenThousandCallsOfOneResponseRunAsOneBatch) {
  Turn t;
  t.recorder.keep_payloads = false;
  std::vector<ToolCall> many;
  for (int i = 0; i < 10000; ++i) many.push_back({"lookup", i});
  t.model.reply(calls(std::move(many)));
  t.model.reply(text("done"));
  auto out = t.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(t.invoker.batch_sizes, std::vector<std::size_t>{10000});
  // The first request and response, a call and a result for each of the 10000 calls, then the
  // second request and the answer: 20004 rows.
  EXPECT_EQ(t.recorder.rows.size(), 2u + 20000u + 2u);
  EXPECT_NE(t.model.prompts[1].find("- [tool_call:lookup] 9999\n"), std::string::npos);
}

TEST(Recorder, StatusFollowsTheErrorKeyAndNulCharactersAreFound) {
  const json::Value with_error = {{"contents", ""}, {"error", "x"}};
  const json::Value plain = {{"contents", "x"}};
  // The text error is an element here, not a key, so the status stays Success.
  const json::Value not_object = json::Value::array({"error"});
  EXPECT_EQ(action_status(&with_error), TaskStatus::Error);
  EXPECT_EQ(action_status(&plain), TaskStatus::Success);
  EXPECT_EQ(action_status(&not_object), TaskStatus::Success);
  EXPECT_EQ(action_status(nullptr), TaskStatus::Success);

  EXPECT_FALSE(holds_nul_character(json::Value({{"a", {1, "b", nullptr}}})));
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // NUL and hold just b.
  EXPECT_TRUE(holds_nul_character(json::Value({{"a", {1, std::string("b\0c", 3)}}})));
  EXPECT_TRUE(holds_nul_character(json::Value({{std::string("k\0", 2), 1}})));
  EXPECT_EQ(to_string(ActionType::ActionGateDecision), "action_gate_decision");
  EXPECT_EQ(parse_action_type("wake_up"), ActionType::WakeUp);
  EXPECT_EQ(parse_action_type("Wake_up"), std::nullopt);
  EXPECT_EQ(to_string(TaskStatus::InProgress), "IN_PROGRESS");
}

}  // namespace
}  // namespace ovra::agents
