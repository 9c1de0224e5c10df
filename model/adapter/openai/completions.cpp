// OpenAI-style chat completions over the shared per-prompt batching core.
#include "model/adapter/openai/completions.hpp"

#include "common/json/text.hpp"
#include "common/json/write.hpp"
#include "model/remote/auth_header.hpp"
#include "model/remote/embedding_calls.hpp"
#include "model/remote/messages.hpp"
#include "model/remote/prompt_calls.hpp"

#include <format>

namespace ovra::model {

namespace {

// The config reader is a template argument, so the four instantiate functions share this error
// handling and differ only in how they read the options.
template <auto Read>
ModelResult<std::unique_ptr<CompletionsAdapter>> make(Model model) {
  auto config = Read(std::move(model.options));
  if (!config) return std::unexpected(ModelError(std::move(config.error())));
  return std::make_unique<CompletionsAdapter>(std::move(*config));
}

// The keys of `extra_args` that the body already has, in the object's order, or none when it may be
// copied in whole.
ModelResult<void> merge_extra_args(json::Value& body, const json::Value& extra_args) {
  // Anything but an object, null included, is ignored without an error.
  if (!extra_args.is_object()) return {};
  // All conflicts are gathered before the body is touched, so a refusal leaves it unchanged and
  // names every clash at once: for a body with "model" and "seed", extra arguments "model", "seed"
  // and "top_k" give "model, seed".
  std::string conflicts;
  for (const auto& [key, value] : extra_args.items()) {
    if (!body.contains(key)) continue;
    if (!conflicts.empty()) conflicts += ", ";
    conflicts += key;
  }
  if (!conflicts.empty())
    return std::unexpected(ModelError(
        std::format("extra_args contains keys that conflict with existing payload fields: {}", conflicts)));
  for (const auto& [key, value] : extra_args.items()) body[key] = value;
  return {};
}

}  // namespace

ModelResult<std::unique_ptr<CompletionsAdapter>> CompletionsAdapter::instantiate(Model model) {
  return make<&CompletionsConfig::from_configuration>(std::move(model));
}
ModelResult<std::unique_ptr<CompletionsAdapter>> CompletionsAdapter::instantiate_openai(Model model) {
  return make<&CompletionsConfig::from_openai_configuration>(std::move(model));
}
ModelResult<std::unique_ptr<CompletionsAdapter>> CompletionsAdapter::instantiate_nim(Model model) {
  return make<&CompletionsConfig::from_nim_configuration>(std::move(model));
}
ModelResult<std::unique_ptr<CompletionsAdapter>> CompletionsAdapter::instantiate_openrouter(Model model) {
  return make<&CompletionsConfig::from_openrouter_configuration>(std::move(model));
}

CompletionsAdapter::CompletionsAdapter(CompletionsConfig config)
    : auth_(std::move(config.auth)),
      model_(std::move(config.model)),
      url_(std::move(config.url)),
      max_concurrent_requests_(config.max_concurrent_requests) {
  // What follows are defaults, not fixed values: perform_batch combines them with the config of
  // each call, whereas URL, model and authorization are the same for every call.
  defaults_.system_prompt = std::move(config.system_prompt);
  defaults_.temperature = config.temperature;
  // The configured limit carries size and format together. Without it both stay unset, and a limit
  // given later without a format is sent as "max_tokens".
  if (config.max_tokens) {
    defaults_.max_tokens = config.max_tokens->size;
    defaults_.max_tokens_format = config.max_tokens->format;
  }
  defaults_.top_p = config.top_p;
  defaults_.seed = config.seed;
  defaults_.thinking = config.thinking;
  defaults_.extra_args = std::move(config.extra_args);
}

json::Value CompletionsAdapter::translate_openai_messages(std::span<const Message> messages) {
  json::Value list = json::Value::array();
  // Roles are passed through as they stand, and the order of the messages is kept.
  for (const auto& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  return list;
}

ModelResult<json::Value> CompletionsAdapter::build_request_body(std::span<const Message> messages,
                                                                const InferenceConfig& s) const {
  json::Value body = json::Value::object();
  body["model"] = model_;
  json::Value list = translate_openai_messages(messages);
  // An empty system prompt is still a message: the user set it.
  if (s.system_prompt)
    list.insert(list.begin(), json::Value{{"content", *s.system_prompt}, {"role", "system"}});
  body["messages"] = std::move(list);
  if (s.max_tokens) {
    auto format = s.max_tokens_format;
    // An unset format counts as Legacy. For a limit of 256, unset or Legacy sends "max_tokens":
    // 256, Default sends "max_completion_tokens": 256, and Both sends the two keys.
    if (!format || *format == MaxTokensFormat::Legacy || *format == MaxTokensFormat::Both)
      body["max_tokens"] = *s.max_tokens;
    // Compared as an optional, without dereferencing: an unset format equals neither value, so
    // this key is then left out.
    if (format == MaxTokensFormat::Default || format == MaxTokensFormat::Both)
      body["max_completion_tokens"] = *s.max_tokens;
  }
  if (s.temperature) body["temperature"] = *s.temperature;
  if (s.top_p) body["top_p"] = *s.top_p;
  if (s.seed) body["seed"] = *s.seed;
  // Merged last, so that the conflict check sees the fields really set. "temperature" may come
  // from the extra arguments when no temperature is set, but is refused when one is.
  if (s.extra_args) {
    if (auto merged = merge_extra_args(body, *s.extra_args); !merged)
      return std::unexpected(std::move(merged.error()));
  }
  return body;
}

ModelResult<std::string> CompletionsAdapter::process_response(const json::Value& request,
                                                              const std::string& response,
                                                              const InferenceConfig& settings) {
  auto value = json::parse(response);
  // The reader's words may hold a whole string of the answer.
  if (!value)
    return std::unexpected(message::get_response_error(message::quote(value.error()), request, response));
  // Stays null if any step of choices[0].message.content is missing or has the wrong type, so all
  // these cases end in the one error below. Null content counts as missing too, while an empty
  // string is a valid answer.
  const json::Value* content = nullptr;
  if (auto choices = value->find("choices");
      value->is_object() && choices != value->end() && choices->is_array() && !choices->empty()) {
    const json::Value& first = choices->front();
    if (auto m = first.find("message"); first.is_object() && m != first.end() && m->is_object()) {
      if (auto c = m->find("content"); c != m->end() && c->is_string()) content = &*c;
    }
  }
  if (!content) return std::unexpected(message::get_response_error("Missing content key", request, response));
  // A reference into the parsed value, which is local; returning it as a string makes the copy
  // that outlives this function.
  const auto& text = content->get_ref<const std::string&>();
  // Thinking tags are removed only when thinking is set to false; otherwise the text is returned
  // as the model wrote it.
  if (settings.thinking == false) return InferenceConfig::strip_thinking_tags(text);
  return text;
}

ModelResult<std::vector<std::string>> CompletionsAdapter::perform_batch(
    std::span<const std::string_view> prompts, const InferenceConfig* config) const {
  // Tested before the empty batch, so a config with tools is refused even when there are no
  // prompts.
  if (auto refused = reject_tools("completions", config); !refused)
    return std::unexpected(std::move(refused.error()));
  // Returns before authorization and client are set up, so an empty batch cannot fail on either.
  if (prompts.empty()) return std::vector<std::string>{};
  // Settings are worked out once, on a copy, and shared by all prompts; the caller's config is not
  // changed.
  const InferenceConfig settings =
      InferenceConfig(config ? *config : InferenceConfig{}).with_defaults(defaults_);
  // Fetched once for the batch, so all its requests carry the same header.
  auto authorization = auth::get_auth_header(auth_);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  auto client = remote::build_client(std::nullopt);
  if (!client) return std::unexpected(std::move(client.error()));
  // The callbacks capture prompts, settings and this adapter by reference, so they may be used
  // only until run_prompts returns. Since requests may overlap, the callbacks must only read what
  // they share; the settings are const for that.
  remote::PromptCall call{
      .url = url_,
      .max_concurrent_requests = max_concurrent_requests_,
      .headers = {{"Authorization", std::move(*authorization)}},
      .body =
          [&](std::size_t i) {
            // Each prompt is a conversation of its own with a single user message;
            // build_request_body puts the system prompt, if set, in front.
            const Message user[] = {{"user", std::string(prompts[i])}};
            return build_request_body(user, settings);
          },
      .unreadable =
          [&](const runtime::http::Error& e, const json::Value& request) {
            return message::get_request_error("Failed to read body", url_, request, e);
          },
      .answer = [&](const json::Value& request,
                    const std::string& response) { return process_response(request, response, settings); },
  };
  // The count tells the runner which indexes to ask for: three prompts call the body callback with
  // 0, 1 and 2.
  return remote::run_prompts(*client, call, prompts.size());
}

}  // namespace ovra::model
