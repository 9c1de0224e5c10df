// The reasoning loop of one agent turn: it prompts a tool-capable model step by step, runs the
// tools the model calls, shows their results in the next prompt and ends at a plain-text answer,
// at the first failure or after MAX_REASONING_ITERATIONS model calls. It knows nothing of SQL: tools
// run through a ToolInvoker and actions are recorded through an ActionRecorder.
#pragma once
#include "ovra/cpp_only.hpp"

#include "agents/config.hpp"
#include "agents/recorder.hpp"
#include "common/error/any_error.hpp"
#include "model/capability/tooled.hpp"
#include "model/error/model_error.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovra::agents {

inline constexpr std::size_t MAX_REASONING_ITERATIONS = 25;

struct ToolSummary {
  std::string name;
  std::string description;
};

struct DelegateSummary {
  std::string name;
  std::string description;
};

// One line of the prompt's "Prior actions this request" section.
struct LoggedAction {
  std::string kind;
  std::string text;
};

struct ThoughtPromptInput {
  std::string_view instructions;
  std::span<const ToolSummary> tools;
  std::span<const DelegateSummary> delegates;
  std::string_view user_request;
  std::span<const LoggedAction> actions;
};

// The prompt of one step: instructions, tools, delegates, the request and the actions so far.
std::string assemble_thought_prompt(const ThoughtPromptInput& input);

// The final answer held to the schema: unchanged when the schema is empty, else the compact text
// of the JSON object it must be (keys sorted), or the error text.
std::expected<std::string, std::string> coerce_output(std::string_view answer, std::span<const OutputField> output_schema);

// Runs one batch of a response's tool calls.
class ToolInvoker {
 public:
  virtual ~ToolInvoker() = default;
  // Exactly one result per call, in call order: the result's JSON value or the error text.
  virtual std::vector<std::expected<json::Value, std::string>> invoke_batch(std::span<const model::ToolCall> calls) = 0;
};

struct ReasoningLoopOutcome {
  std::string answer;
  std::string answer_action_id;  // empty when nothing was recorded
};

class ReasoningLoopError {
 public:
  struct ModelFailed {
    model::ModelError error;
  };
  struct RecordFailed {
    std::string text;
  };
  struct OutputCoercion {
    std::string text;
  };
  struct MaxIterationsExceeded {};
  using Variant = std::variant<ModelFailed, RecordFailed, OutputCoercion, MaxIterationsExceeded>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ReasoningLoopError(V&& v) : v_(std::forward<V>(v)) {}

  std::string message() const;
  // The model error's cause for ModelFailed; none otherwise.
  std::shared_ptr<const AnyError> source() const;
  const Variant& variant() const noexcept { return v_; }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }

 private:
  Variant v_;
};

std::expected<ReasoningLoopOutcome, ReasoningLoopError> run_reasoning_loop(
    std::string_view instructions, std::span<const ToolSummary> tools, std::span<const model::ToolDef> tool_defs,
    std::span<const DelegateSummary> delegates, std::string_view user_request, std::span<const OutputField> output_schema,
    std::vector<LoggedAction> actions, const model::TooledLanguageAdapter& adapter, ToolInvoker& invoker,
    ActionRecorder& recorder);

}  // namespace ovra::agents
