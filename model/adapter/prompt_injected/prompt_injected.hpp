// Tool calling for language adapters without their own: the tools are described in the prompt,
// the model is told to answer with a fixed JSON shape, and each reply is read either as such a
// tool-call request or as a final answer.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/capability/tooled.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

// The reply shape the model is told to produce.
struct ToolCallEnvelope {
  std::vector<ToolCall> tool_calls;

  static auto json_record() {
    return json::record("ToolCallEnvelope", json::required("tool_calls", &ToolCallEnvelope::tool_calls));
  }
};

class PromptInjectedTooledLanguageAdapter final : public TooledLanguageAdapter {
 public:
  explicit PromptInjectedTooledLanguageAdapter(std::unique_ptr<LanguageAdapter> inner)
      : inner_(std::move(inner)) {}

  ModelResult<std::vector<TooledResponse>> perform_batch(std::span<const TooledPrompt> prompts,
                                                         const InferenceConfig* config) const override;

  // The prompt with its tools described and the answer format asked for.
  static std::string inject_tools(std::string_view prompt, std::span<const ToolDef> tools);
  // One reply of the model as a response: tool calls, a broken attempt at them, or a final answer.
  static TooledResponse read_reply(std::string reply);

  const LanguageAdapter& inner() const noexcept { return *inner_; }

 private:
  std::unique_ptr<LanguageAdapter> inner_;
};

}  // namespace ovra::model
