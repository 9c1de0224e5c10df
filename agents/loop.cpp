// The reasoning loop, its prompt and the coercion of its final answer.
#include "agents/loop.hpp"

#include "agents/payloads.hpp"
#include "common/json/text.hpp"
#include "common/json/write.hpp"
#include "common/text/unicode.hpp"

#include <format>

namespace ovra::agents {

// The lambda is instantiated once per alternative and if constexpr keeps the matching return. A
// new alternative needs its own branch, or its instantiation would end without returning a value.
std::string ReasoningLoopError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ModelFailed>) return e.error.message();
        if constexpr (std::is_same_v<E, RecordFailed>) return "failed to record action: " + e.text;
        if constexpr (std::is_same_v<E, OutputCoercion>)
          return "final answer could not be coerced into the requested output schema: " + e.text;
        if constexpr (std::is_same_v<E, MaxIterationsExceeded>)
          return std::format("gave up after {} reasoning iterations without reaching an answer", MAX_REASONING_ITERATIONS);
      },
      v_);
}

std::shared_ptr<const AnyError> ReasoningLoopError::source() const {
  if (const auto* e = std::get_if<ModelFailed>(&v_)) return e->error.source();
  return nullptr;
}

namespace {

// Appends "{header}:\n- a: b\n- c: d", or "{header}: {none}" for an empty list.
template <class Entry, class Line>
void append_list(std::string& out, std::string_view header, std::span<const Entry> entries, std::string_view none,
                 Line&& line) {
  out += header;
  if (entries.empty()) {
    out += ": ";
    out += none;
    return;
  }
  out += ':';
  for (const Entry& e : entries) {
    // The line break comes before each entry, so the list ends without one and the caller adds the
    // blank line that follows.
    out += "\n- ";
    line(out, e);
  }
}

}  // namespace

std::string assemble_thought_prompt(const ThoughtPromptInput& input) {
  // Sized first: the prior actions may hold tool results of many megabytes.
  std::size_t size = input.instructions.size() + input.user_request.size() + 160;
  // The constants count the characters added per entry: "\n- " and ": " make 5, while an action's
  // "\n- ", "[" and "] " make 6. The 160 covers the fixed text, which takes at most 124 characters
  // with all three lists empty.
  for (const auto& t : input.tools) size += t.name.size() + t.description.size() + 5;
  for (const auto& d : input.delegates) size += d.name.size() + d.description.size() + 5;
  for (const auto& a : input.actions) size += a.kind.size() + a.text.size() + 6;
  std::string out;
  out.reserve(size);

  out += "Instructions:\n";
  out += input.instructions;
  out += "\n\n";
  auto name_and_description = [](std::string& o, const auto& e) {
    o += e.name;
    o += ": ";
    o += e.description;
  };
  append_list(out, "Tools available", input.tools, "none", name_and_description);
  out += "\n\n";
  append_list(out, "Delegate agents available", input.delegates, "none", name_and_description);
  out += "\n\nUser request:\n";
  out += input.user_request;
  out += "\n\n";
  append_list(out, "Prior actions this request", input.actions, "none yet", [](std::string& o, const LoggedAction& a) {
    o += '[';
    o += a.kind;
    o += "] ";
    o += a.text;
  });
  return out;
}

// With an empty schema the answer is returned as it is, surrounding whitespace included; trimming
// applies only to the text that is parsed.
std::expected<std::string, std::string> coerce_output(std::string_view answer, std::span<const OutputField> output_schema) {
  if (output_schema.empty()) return std::string(answer);
  auto value = json::parse(text::trim_unicode(answer));
  if (!value) return std::unexpected("final answer is not valid JSON: " + value.error().message());
  if (!value->is_object()) return std::unexpected(std::string("final answer must be a JSON object matching the requested output schema"));
  // Only the presence of each name is checked: types are not compared, a null value passes and
  // extra keys are kept. For a schema with the one field total, {"total": null, "a": 1} gives
  // {"a":1,"total":null}.
  for (const OutputField& field : output_schema)
    if (!value->contains(field.name)) return std::unexpected(std::format("final answer is missing required field '{}'", field.name));
  // Objects keep their keys sorted, so the compact text lists them in ascending order.
  return json::compact(*value);
}

namespace {

using Outcome = std::expected<ReasoningLoopOutcome, ReasoningLoopError>;

// Takes the text back out of a payload's `contents` once it has been recorded.
std::string take_contents(json::Value& payload) { return std::move(payload["contents"].get_ref<std::string&>()); }

}  // namespace

// Each step records and sends one prompt, then takes one of three paths: tool calls are run and
// the loop goes on, a blank reply is noted and the loop goes on, and other text becomes the
// answer. A failed record, model call or coercion returns at once, leaving the actions recorded so
// far in place.
Outcome run_reasoning_loop(std::string_view instructions, std::span<const ToolSummary> tools,
                           std::span<const model::ToolDef> tool_defs, std::span<const DelegateSummary> delegates,
                           std::string_view user_request, std::span<const OutputField> output_schema,
                           std::vector<LoggedAction> actions, const model::TooledLanguageAdapter& adapter,
                           ToolInvoker& invoker, ActionRecorder& recorder) {
  auto record = [&recorder](ActionType type, const json::Value* request,
                            const json::Value* response) -> std::expected<std::string, ReasoningLoopError> {
    auto id = recorder.record(type, request, response);
    if (!id) return std::unexpected(ReasoningLoopError::RecordFailed{std::move(id.error())});
    return std::move(*id);
  };

  for (std::size_t step = 0; step < MAX_REASONING_ITERATIONS; ++step) {
    // The prompt is rebuilt from the grown action list at each step; this is how the model gets to
    // see earlier replies and tool results.
    json::Value request = to_payload(LlmRequest{assemble_thought_prompt({instructions, tools, delegates, user_request, actions})});
    // Recorded before the model is called, so a failed record costs no model call.
    if (auto id = record(ActionType::ModelRequest, &request, nullptr); !id) return std::unexpected(std::move(id.error()));

    std::vector<model::TooledPrompt> prompts(1);
    // Must follow the record call, since it moves the text out of the payload and spares a copy of
    // a large prompt.
    prompts[0].prompt = take_contents(request);
    prompts[0].tools.assign(tool_defs.begin(), tool_defs.end());
    auto responses = adapter.perform_batch(prompts, nullptr);
    if (!responses) return std::unexpected(ReasoningLoopError::ModelFailed{std::move(responses.error())});
    // A successful batch may still be empty, and front() on an empty vector is undefined.
    if (responses->empty()) return std::unexpected(ReasoningLoopError::ModelFailed{model::ModelError::no_result()});
    model::TooledResponse& response = responses->front();

    // Tool calls take precedence over text: a reply with both is a reasoning step, not an answer.
    if (!response.tool_calls.empty()) {
      // Built before the payload, because the next statement moves response.response away. With no
      // text, the reply's error is shown if it has one.
      std::string shown = !response.response.empty() ? response.response
                          : response.error ? std::format("(reasoning step; error: {})", *response.error)
                                           : std::string("(reasoning step; see tool calls below)");
      json::Value reply = to_payload(LlmResponse{std::move(response.response), response.error});
      if (auto id = record(ActionType::ModelResponse, nullptr, &reply); !id) return std::unexpected(std::move(id.error()));
      actions.push_back({"model_response", std::move(shown)});

      const auto& calls = response.tool_calls;
      // Every call is recorded before any runs: a failed record ends the turn with no tool run.
      for (const model::ToolCall& call : calls) {
        json::Value payload = to_payload(ToolCallPayload{call.name, call.arguments});
        // Sleep goes through the invoker like other calls; only the recorded types differ, Sleep
        // here and WakeUp for its result.
        const ActionType type = call.name == "sleep" ? ActionType::Sleep : ActionType::ToolCall;
        if (auto id = record(type, &payload, nullptr); !id) return std::unexpected(std::move(id.error()));
        actions.push_back({"tool_call:" + call.name, json::compact(call.arguments)});
      }

      // All calls of a reply go to the invoker together, and results are matched to calls by
      // position.
      auto results = invoker.invoke_batch(calls);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const model::ToolCall& call = calls[i];
        const ActionType type = call.name == "sleep" ? ActionType::WakeUp : ActionType::ToolResponse;
        std::expected<json::Value, std::string> missing = std::unexpected(std::string("the tool returned no result"));
        // Guards against a short result list: with three calls and two results, the third is
        // recorded with "the tool returned no result".
        auto& result = i < results.size() ? results[i] : missing;
        if (result) {
          json::Value payload = to_payload(ToolResponse{json::compact(*result), std::nullopt});
          if (auto id = record(type, nullptr, &payload); !id) return std::unexpected(std::move(id.error()));
          actions.push_back({"tool_response:" + call.name, take_contents(payload)});
        } else {
          // A failed tool does not end the turn; the model sees the error in the next prompt and
          // can react. The payload holds the bare error text, and the "error: " prefix is added
          // only for the prompt. The text is copied here because it is moved from two lines below.
          json::Value payload = to_payload(ToolResponse{std::string(), result.error()});
          if (auto id = record(type, nullptr, &payload); !id) return std::unexpected(std::move(id.error()));
          actions.push_back({"tool_response:" + call.name, "error: " + std::move(result.error())});
        }
      }
      continue;
    }

    // A reply of whitespace alone is not accepted as an answer, even with an empty schema. It is
    // recorded with empty contents and uses up one of the iterations.
    if (text::trim_unicode(response.response).empty()) {
      std::string shown = response.error ? std::format("(empty response; error: {})", *response.error)
                                         : std::string("(empty response; retrying)");
      json::Value reply = to_payload(LlmResponse{std::string(), std::move(response.error)});
      if (auto id = record(ActionType::ModelResponse, nullptr, &reply); !id) return std::unexpected(std::move(id.error()));
      actions.push_back({"model_response", std::move(shown)});
      continue;
    }

    auto answer = coerce_output(response.response, output_schema);
    // A mismatch with the schema ends the turn without another try, and no Answer action is
    // recorded.
    if (!answer) return std::unexpected(ReasoningLoopError::OutputCoercion{std::move(answer.error())});
    json::Value reply = to_payload(LlmResponse{std::move(*answer), std::nullopt});
    auto id = record(ActionType::Answer, nullptr, &reply);
    if (!id) return std::unexpected(std::move(id.error()));
    // The caller gets the same coerced text that was recorded, taken back from the payload, with
    // the id of its Answer action.
    return ReasoningLoopOutcome{take_contents(reply), std::move(*id)};
  }
  // Reached when all 25 steps ended in tool calls or blank replies. Tools called in the last step
  // have already run and their results are recorded.
  return std::unexpected(ReasoningLoopError::MaxIterationsExceeded{});
}

}  // namespace ovra::agents
