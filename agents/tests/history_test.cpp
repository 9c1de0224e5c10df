// Rendering of logged actions as the prompt's prior actions: labels, placeholders and the pairing
// of tool responses with the calls recorded before them.
#include "agents/history.hpp"

#include <gtest/gtest.h>

namespace ovra::agents {
namespace {

using json::Value;

// Builds logged rows by hand and checks the text and kind they take in a prompt. Single rows go
// through render_action with an empty ToolNameQueue, while whole histories go through
// assemble_initial_action_log, where calls queue their tool names and later responses take them
// off in order. One test passes the resulting log on to assemble_thought_prompt to check how an
// empty history reads.
HistoryActionRow row(ActionType type, std::optional<Value> request, std::optional<Value> response = std::nullopt) {
  return {type, std::move(request), std::move(response)};
}

// Makes a row with a request only, holding the two keys a call is read from. The name given here
// is what a later response is labelled with.
HistoryActionRow call(ActionType type, std::string name, Value args) {
  return row(type, Value{{"tool_name", std::move(name)}, {"arguments", std::move(args)}});
}

// Makes a row with a response only. Such a payload names no tool, so a tool response built this
// way depends on the queue for its label.
HistoryActionRow reply(ActionType type, Value response) { return row(type, std::nullopt, std::move(response)); }

struct Case {
  const char* what;
  HistoryActionRow row;
  std::string kind;
  std::string text;
};

TEST(RenderAction, EachActionTypeWithReadableAndUnreadablePayloads) {
  // A payload that lacks a needed key or has one of the wrong type is unreadable as a whole: a
  // user prompt without `user` loses its `contents` too, and an answer whose `error` is 3 renders
  // as empty text. A null `error` counts as none. Kinds with a fixed placeholder show that instead
  // of empty text.
  const Case cases[] = {
      {"user prompt", row(ActionType::UserPrompt, Value{{"contents", "hi"}, {"user", "alice"}}), "user_prompt", "hi"},
      {"user prompt without user", row(ActionType::UserPrompt, Value{{"contents", "hi"}}), "user_prompt", ""},
      {"answer", reply(ActionType::Answer, Value{{"contents", "42"}, {"error", nullptr}}), "answer", "42"},
      {"answer missing", row(ActionType::Answer, std::nullopt), "answer", ""},
      {"answer not an object", reply(ActionType::Answer, Value::array()), "answer", ""},
      {"answer with a non-text error", reply(ActionType::Answer, Value{{"contents", "x"}, {"error", 3}}), "answer", ""},
      {"model request", row(ActionType::ModelRequest, Value{{"contents", "a long prompt"}}), "model_request",
       "(model was prompted for its next step)"},
      {"model response", reply(ActionType::ModelResponse, Value{{"contents", "thinking"}}), "model_response", "thinking"},
      {"model response empty", reply(ActionType::ModelResponse, Value{{"contents", ""}}), "model_response",
       "(reasoning step; see tool calls below)"},
      {"model response missing", row(ActionType::ModelResponse, std::nullopt), "model_response",
       "(reasoning step; see tool calls below)"},
      {"recover", row(ActionType::Recover, std::nullopt), "recover", "(a recovery attempt occurred)"},
      {"approval", row(ActionType::ActionGateDecision, Value{{"tool_name", "drop"}, {"arguments", {{"t", "x y"}}}}),
       "action_gate_decision", "requested approval to call 'drop' with {\"t\":\"x y\"}"},
      {"approval unreadable", row(ActionType::ActionGateDecision, Value{{"tool_name", "drop"}}), "action_gate_decision",
       "(an approval was requested)"},
      {"error", reply(ActionType::Error, Value{{"contents", "model down"}}), "error", "model down"},
      {"error without contents", reply(ActionType::Error, Value{{"error", "x"}}), "error", "(an error occurred)"},
      {"compaction", reply(ActionType::Compaction, Value{{"contents", "so far"}}), "compaction_summary", "so far"},
      {"compaction unreadable", reply(ActionType::Compaction, Value("so far")), "compaction_summary", ""},
  };
  for (const Case& c : cases) {
    // A new queue for each row keeps the cases independent. It must stay empty afterwards: an
    // approval names a tool but must not queue it, or a later response would be paired with a call
    // that was never recorded.
    ToolNameQueue queue;
    LoggedAction got = render_action(c.row, queue);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.text, c.text) << c.what;
    EXPECT_TRUE(queue.empty()) << c.what;
  }
}

TEST(AssembleInitialActionLog, PairsResponsesWithCallsInRecordingOrder) {
  // After two calls the queue is A, B. The first response takes A; the wake-up takes B and shows
  // its error in place of its contents. The third response finds the queue empty and becomes
  // unknown_tool. A call with no payload is still logged, with that same label and empty text.
  const HistoryActionRow rows[] = {
      call(ActionType::ToolCall, "A", Value{{"q", 1}, {"r", Value::array({1, 2})}}),
      call(ActionType::Sleep, "B", Value{{"seconds", 0}}),
      // The responses name no tool: the queue gives them A, then B.
      reply(ActionType::ToolResponse, Value{{"contents", "ok"}, {"error", nullptr}}),
      reply(ActionType::WakeUp, Value{{"contents", "ignored"}, {"error", "boom"}}),
      reply(ActionType::ToolResponse, Value{{"contents", "late"}}),
      row(ActionType::ToolCall, std::nullopt),
      reply(ActionType::ToolResponse, Value{{"nothing", true}}),
  };
  auto log = assemble_initial_action_log(rows);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"tool_call:A", R"({"q":1,"r":[1,2]})"},
      {"tool_call:B", R"({"seconds":0})"},
      {"tool_response:A", "ok"},
      {"tool_response:B", "error: boom"},
      {"tool_response:unknown_tool", "late"},
      {"tool_call:unknown_tool", ""},
      {"tool_response:unknown_tool", ""},
  };
  // The sizes must match before the loop indexes `log` by positions of `want`.
  ASSERT_EQ(log.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].kind, want[i].first) << i;
    EXPECT_EQ(log[i].text, want[i].second) << i;
  }
}

TEST(AssembleInitialActionLog, EmptyHistoryAndTheNoneYetPrompt) {
  auto log = assemble_initial_action_log({});
  EXPECT_TRUE(log.empty());
  std::string prompt = assemble_thought_prompt({"i", {}, {}, "r", log});
  // The suffix check also shows that the prior actions come last in the prompt, with no newline
  // after them.
  EXPECT_TRUE(prompt.ends_with("Prior actions this request: none yet"));
}

TEST(AssembleInitialActionLog, TextsEnterWhole) {
  std::string big(3'000'000, 'x');
  const HistoryActionRow rows[] = {
      reply(ActionType::Compaction, Value{{"contents", "summary"}}),
      row(ActionType::UserPrompt, Value{{"contents", big}, {"user", "u"}}),
  };
  auto log = assemble_initial_action_log(rows);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, "compaction_summary");
  // Comparing sizes shows that nothing was cut, and a failure prints two numbers instead of three
  // million characters.
  EXPECT_EQ(log[1].text.size(), big.size());
}

}  // namespace
}  // namespace ovra::agents
