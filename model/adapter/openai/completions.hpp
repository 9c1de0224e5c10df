// Text generation from any service that speaks the OpenAI chat-completions API (OpenAI, NVIDIA NIM,
// OpenRouter or a given URL): one chat request per prompt.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/remote_configs.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

// One chat message, as the service reads it.
struct Message {
  std::string role;
  std::string content;
};

class CompletionsAdapter final : public LanguageAdapter {
 public:
  // completions (create is the same constructor under the assembler's name)
  static ModelResult<std::unique_ptr<CompletionsAdapter>> instantiate(Model model);
  static ModelResult<std::unique_ptr<CompletionsAdapter>> create(Model model) {
    return instantiate(std::move(model));
  }
  static ModelResult<std::unique_ptr<CompletionsAdapter>> instantiate_openai(Model model);
  static ModelResult<std::unique_ptr<CompletionsAdapter>> instantiate_nim(Model model);
  static ModelResult<std::unique_ptr<CompletionsAdapter>> instantiate_openrouter(Model model);

  explicit CompletionsAdapter(CompletionsConfig config);

  // Tools and response formats are refused before anything is sent; the call's settings win over
  // the configuration's, each taken whole.
  ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                      const InferenceConfig* config) const override;

  // The request body of one prompt under the effective settings; an `extra_args` key that the body
  // already has is refused.
  ModelResult<json::Value> build_request_body(std::span<const Message> messages,
                                              const InferenceConfig& settings) const;
  // {"content", "role"} per message.
  static json::Value translate_openai_messages(std::span<const Message> messages);
  // The content of the first choice, stripped of thinking spans when `thinking` is false.
  static ModelResult<std::string> process_response(const json::Value& request, const std::string& response,
                                                   const InferenceConfig& settings);

 private:
  Auth auth_;
  InferenceConfig defaults_;
  std::string model_;
  std::string url_;
  std::uint64_t max_concurrent_requests_;
};

}  // namespace ovra::model
