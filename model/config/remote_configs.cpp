// The remote providers' readers: the record, then the provider's own step.
#include "model/config/remote_configs.hpp"

#include <string_view>
#include <utility>

namespace ovra::model {

namespace {

// This address is both the default of EmbeddingsConfig::url and the value that substitute() looks
// for, so the two stay equal when it is edited.
constexpr std::string_view openai_embeddings_url = "https://api.openai.com/v1/embeddings";
// Plays the same double part for CompletionsConfig::url: default value and marker for
// substitution.
constexpr std::string_view openai_completions_url = "https://api.openai.com/v1/chat/completions";
// NVIDIA's hosted OpenAI-compatible API and its hosted model-service API are different hosts.
constexpr std::string_view nim_embeddings_url = "https://integrate.api.nvidia.com/v1/embeddings";
constexpr std::string_view nim_completions_url = "https://integrate.api.nvidia.com/v1/chat/completions";
// Used directly as the default of NimRerankingConfig, so that record needs no substitution step.
constexpr std::string_view nim_retrieval_url = "https://ai.api.nvidia.com/v1/retrieval";
constexpr std::string_view nim_paddle_ocr_url = "https://ai.api.nvidia.com/v1/cv/baidu/paddleocr";
constexpr std::string_view openrouter_embeddings_url = "https://openrouter.ai/api/v1/embeddings";
constexpr std::string_view openrouter_completions_url = "https://openrouter.ai/api/v1/chat/completions";
constexpr std::string_view gemini_url = "https://generativelanguage.googleapis.com/v1beta/models/";
// Default for the reranking record only. HfTeiConfig spells out the same address in the header, so
// a change of port has to be made in both places.
constexpr std::string_view local_tei_url = "http://localhost:8080";

// A zero would leave the adapter with nothing to send or no request allowed in flight, so every
// call would hang; it is refused when the options are read.
std::optional<json::Error> zero_limit(std::string_view key, std::uint64_t value) {
  // An empty result means the limit is acceptable; callers treat a returned error as the reason to
  // stop.
  if (value > 0) return std::nullopt;
  return json::Error(std::string(key) + " must be greater than 0");
}

// The provider's own endpoint, when `url` is the default one byte for byte.
void substitute(std::string& url, std::string_view default_url, std::string_view provider_url) {
  // A record with no "url" key already holds the default by now, so an omitted url and one that
  // spells out the default look the same and both are replaced. Any other text is kept, even the
  // default address with a slash added at its end.
  if (url == default_url) url = provider_url;
}

// Shared by the four completions readers. An empty `fill_format` leaves a missing format missing,
// and an empty `provider_url` leaves the address as read.
std::expected<CompletionsConfig, json::Error> read_completions(const json::Value& options,
                                                               std::optional<MaxTokensFormat> fill_format,
                                                               std::optional<std::string_view> provider_url) {
  auto c = json::from_value<CompletionsConfig>(options);
  if (!c) return c;
  if (auto e = zero_limit("max_concurrent_requests", c->max_concurrent_requests)) return std::unexpected(*e);
  if (provider_url) substitute(c->url, openai_completions_url, *provider_url);
  // Only a max_tokens that is present and has no format is touched. With Legacy to fill, {"size":
  // 100} becomes legacy with size 100, {"format": "default", "size": 100} stays as it is, and an
  // absent max_tokens is not created.
  if (fill_format && c->max_tokens && !c->max_tokens->format) c->max_tokens->format = fill_format;
  return c;
}

// Common first step of the three embeddings readers. When both limits are zero, the error names
// max_concurrent_requests, because it is checked first.
std::expected<EmbeddingsConfig, json::Error> read_embeddings(const json::Value& options) {
  auto c = json::from_value<EmbeddingsConfig>(options);
  if (!c) return c;
  if (auto e = zero_limit("max_concurrent_requests", c->max_concurrent_requests)) return std::unexpected(*e);
  if (auto e = zero_limit("max_batch_size", c->max_batch_size)) return std::unexpected(*e);
  return c;
}

// The reader's message as the whole text of an `Any` error.
template <class T>
std::expected<T, ModelError> as_any(std::expected<T, json::Error> r) {
  // The record is moved out rather than copied; on failure only the message text survives, not the
  // json::Error itself.
  if (r) return std::move(*r);
  return std::unexpected(ModelError::any(r.error().message()));
}

}  // namespace

std::string default_embeddings_url() { return std::string(openai_embeddings_url); }
std::string default_embeddings_model() { return "text-embedding-3-small"; }
std::string default_completions_url() { return std::string(openai_completions_url); }

std::string GeminiConfig::default_url() { return std::string(gemini_url); }
std::string GeminiConfig::default_model() { return "gemini-2.5-flash"; }
std::string HfTeiRerankingConfig::default_url() { return std::string(local_tei_url); }
std::string NimRerankingConfig::default_url() { return std::string(nim_retrieval_url); }
std::string NimRerankingConfig::default_model() { return "nvidia/llama-3.2-nv-rerankqa-1b-v2"; }
std::string NimOcrConfig::default_url() { return std::string(nim_paddle_ocr_url); }
// The CLIP record defaults to the same endpoint that from_nim_configuration substitutes for
// embeddings.
std::string NimClipConfig::default_url() { return std::string(nim_embeddings_url); }
std::string NimClipConfig::default_model() { return "nvidia/nvclip"; }

std::expected<EmbeddingsConfig, ModelError> EmbeddingsConfig::from_configuration(json::Value options) {
  return as_any(read_embeddings(options));
}

std::expected<EmbeddingsConfig, ModelError> EmbeddingsConfig::from_nim_configuration(json::Value options) {
  auto c = read_embeddings(options);
  // The json::Error is handed to ModelError directly here, whereas from_configuration turns it
  // into an `Any` error through as_any. The two readers therefore build their errors differently
  // for the same bad option.
  if (!c) return std::unexpected(ModelError(std::move(c).error()));
  substitute(c->url, openai_embeddings_url, nim_embeddings_url);
  // An absent input_type is filled without a check; a given one must match exactly. "Passage" or
  // an empty string is refused, since a present but empty value still counts as given.
  if (!c->input_type) {
    c->input_type = "passage";
  } else if (*c->input_type != "query" && *c->input_type != "value" && *c->input_type != "passage") {
    return std::unexpected(ModelError::any("input_type must be either 'query', 'value', or 'passage'."));
  }
  // The accepted set is narrower than for documents: "passage" passes as input_type but is refused
  // as input_type_query.
  if (!c->input_type_query) {
    c->input_type_query = "query";
  } else if (*c->input_type_query != "query" && *c->input_type_query != "value") {
    return std::unexpected(ModelError::any("input_type_query must be either 'query', 'value'."));
  }
  // `c` is known to hold a record here, so the conversion to the ModelError result type carries
  // the value across.
  return c;
}

std::expected<EmbeddingsConfig, ModelError> EmbeddingsConfig::from_openrouter_configuration(
    json::Value options) {
  auto c = read_embeddings(options);
  if (!c) return std::unexpected(ModelError(std::move(c).error()));
  // Input types are left as read, with no defaults or checks like those of the NVIDIA reader.
  substitute(c->url, openai_embeddings_url, openrouter_embeddings_url);
  return c;
}

std::expected<CompletionsConfig, json::Error> CompletionsConfig::from_configuration(json::Value options) {
  // Both steps are switched off, so an omitted url stays at OpenAI's address and a max_tokens
  // without a format passes through unchanged.
  return read_completions(options, std::nullopt, std::nullopt);
}

std::expected<CompletionsConfig, json::Error> CompletionsConfig::from_openai_configuration(
    json::Value options) {
  return read_completions(options, MaxTokensFormat::Default, std::nullopt);
}

std::expected<CompletionsConfig, json::Error> CompletionsConfig::from_nim_configuration(json::Value options) {
  // Options with only a model and {"size": 256} as max_tokens come out with NVIDIA's completions
  // address and the legacy format.
  return read_completions(options, MaxTokensFormat::Legacy, nim_completions_url);
}

std::expected<CompletionsConfig, json::Error> CompletionsConfig::from_openrouter_configuration(
    json::Value options) {
  return read_completions(options, MaxTokensFormat::Default, openrouter_completions_url);
}

std::expected<GeminiConfig, json::Error> GeminiConfig::from_configuration(json::Value options) {
  auto c = json::from_value<GeminiConfig>(options);
  if (!c) return c;
  // Gemini has its own default address in the record, so the limit check is the only step after
  // the read.
  if (auto e = zero_limit("max_concurrent_requests", c->max_concurrent_requests)) return std::unexpected(*e);
  return c;
}

std::expected<HfTeiConfig, ModelError> HfTeiConfig::from_configuration(json::Value options) {
  auto c = json::from_value<HfTeiConfig>(options);
  if (c) {
    // Runs only on a record that was read, as the limits live in its value. The second check is
    // skipped when the first fails, so one error is reported.
    auto e = zero_limit("max_concurrent_requests", c->max_concurrent_requests);
    if (!e) e = zero_limit("max_batch_size", c->max_batch_size);
    // Storing the limit error in `c` replaces the record and lets read failures and zero limits
    // leave through the same as_any call.
    if (e) c = std::unexpected(std::move(*e));
  }
  return as_any(std::move(c));
}

std::expected<HfTeiRerankingConfig, ModelError> HfTeiRerankingConfig::from_configuration(
    json::Value options) {
  // This record has no request or batch limits, so nothing is checked beyond the read itself.
  return as_any(json::from_value<HfTeiRerankingConfig>(options));
}

std::expected<NimRerankingConfig, json::Error> NimRerankingConfig::from_configuration(json::Value options) {
  // The url default is already NVIDIA's, so the record is returned as read; the OCR and CLIP
  // readers below work the same way.
  return json::from_value<NimRerankingConfig>(options);
}

std::expected<NimOcrConfig, json::Error> NimOcrConfig::from_configuration(json::Value options) {
  return json::from_value<NimOcrConfig>(options);
}

std::expected<NimClipConfig, json::Error> NimClipConfig::from_configuration(json::Value options) {
  return json::from_value<NimClipConfig>(options);
}

}  // namespace ovra::model
