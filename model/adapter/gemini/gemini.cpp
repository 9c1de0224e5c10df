// Gemini generateContent over the shared per-prompt batching core.
#include "model/adapter/gemini/gemini.hpp"

#include "common/json/text.hpp"
#include "model/remote/embedding_calls.hpp"
#include "model/remote/messages.hpp"
#include "model/remote/prompt_calls.hpp"

#include <format>

namespace ovra::model {

namespace {

// `value[key]` when `value` is an object that has it, else null.
const json::Value* member(const json::Value* value, const char* key) {
  // A null input gives null, so lookups can be chained without a check at each level. The pointer
  // returned points into the caller's value and lives no longer than it.
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// Null for anything but a non-empty array, so an empty "candidates" list ends the chain as a
// missing one does.
const json::Value* first(const json::Value* value) {
  if (!value || !value->is_array() || value->empty()) return nullptr;
  return &value->front();
}

}  // namespace

// Only the options are checked here; no client is built and nothing is sent until a batch runs.
ModelResult<std::unique_ptr<GeminiAdapter>> GeminiAdapter::create(Model model) {
  auto config = GeminiConfig::from_configuration(std::move(model.options));
  if (!config) return std::unexpected(ModelError(std::move(config.error())));
  return std::make_unique<GeminiAdapter>(std::move(*config));
}

std::string GeminiAdapter::request_url() const {
  // Trailing slashes are cut from a view, leaving the stored setting as it was; a base written
  // with or without them gives the same URL.
  std::string_view base = config_.url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::format("{}/{}/:generateContent?key={}", base, config_.model, config_.api_key);
}

// A prompt "Hi" with no settings gives {"contents": [{"parts": [{"text": "Hi"}]}]}. The system
// prompt has the same parts shape but stands beside the contents, as a single object and not in an
// array.
json::Value GeminiAdapter::build_request_body(std::string_view prompt, const InferenceConfig& s) const {
  auto text_parts = [](std::string_view text) {
    return json::Value{{"parts", json::Value::array({{{"text", text}}})}};
  };
  json::Value body = json::Value::object();
  body["contents"] = json::Value::array({text_parts(prompt)});
  if (s.system_prompt) body["systemInstruction"] = text_parts(*s.system_prompt);
  json::Value generation = json::Value::object();
  // The thinking budget comes from the adapter's own options, the other three from the call, so
  // this section can appear even when the call has no settings.
  if (config_.thinking_budget) generation["thinkingConfig"] = {{"thinkingBudget", *config_.thinking_budget}};
  if (s.temperature) generation["temperature"] = *s.temperature;
  if (s.max_tokens) generation["maxOutputTokens"] = *s.max_tokens;
  if (s.top_p) generation["topP"] = *s.top_p;
  if (!generation.empty()) body["generationConfig"] = std::move(generation);
  return body;
}

ModelResult<std::string> GeminiAdapter::parse_gemini_response(const json::Value& response,
                                                              const json::Value& request,
                                                              const std::string& response_text) {
  // A missing key, a wrong type or an empty array at any level makes the chain null, so one test
  // below covers every malformed answer. The request and raw response go into the error only.
  const json::Value* parts = member(member(first(member(&response, "candidates")), "content"), "parts");
  const json::Value* text = member(first(parts), "text");
  if (!text || !text->is_string())
    return std::unexpected(message::get_response_error("Failed to parse payload", request, response_text));
  return text->get<std::string>();
}

ModelResult<std::vector<std::string>> GeminiAdapter::perform_batch(std::span<const std::string_view> prompts,
                                                                   const InferenceConfig* config) const {
  if (auto refused = reject_tools("gemini", config); !refused)
    return std::unexpected(std::move(refused.error()));
  // Returns before a client is built, so an empty batch cannot fail on the connection setup.
  if (prompts.empty()) return std::vector<std::string>{};
  const InferenceConfig settings = config ? *config : InferenceConfig{};
  auto client = remote::build_client(std::nullopt);
  if (!client) return std::unexpected(std::move(client.error()));
  // Describes one request per prompt through callbacks: the index given to the body callback
  // selects the prompt. That callback refers to the prompts and settings of this frame, so the
  // requests must be finished when run_prompts returns.
  remote::PromptCall call{
      .url = request_url(),
      .max_concurrent_requests = config_.max_concurrent_requests,
      .headers = {},
      .body = [&](std::size_t i) -> ModelResult<json::Value> {
        return build_request_body(prompts[i], settings);
      },
      // The client's own error: it shows the URL without its query string, so without the key.
      .unreadable = [](const runtime::http::Error& e, const json::Value&) { return ModelError(e); },
      .answer = [](const json::Value& request, const std::string& response) -> ModelResult<std::string> {
        auto value = json::parse(response);
        // The reader's words, which may hold a whole string of the answer, quoted.
        if (!value) return std::unexpected(ModelError(json::Error(message::quote(value.error()))));
        // The answer is valid JSON by now, but may still lack a text, for instance when it holds
        // an error object.
        return parse_gemini_response(*value, request, response);
      },
  };
  return remote::run_prompts(*client, call, prompts.size());
}

}  // namespace ovra::model
