// Options of the providers whose models run behind an HTTP service, read once when an adapter is
// built. Every record but GeminiConfig carries the flattened credential, which refuses any key the
// record leaves over, so a misspelt option fails the read; GeminiConfig ignores foreign keys.
//
// Reading order: a defined key with a bad value first (keys in byte order), then a missing
// required field, then the credential's pass over the leftover keys, then the provider's own step
// (endpoint substitution, defaults, checks).
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"
#include "model/error/model_error.hpp"
#include "model/config/auth.hpp"
#include "model/config/inference_config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ovra::model {

std::string default_embeddings_url();
std::string default_embeddings_model();
std::string default_completions_url();

// Providers embeddings, openai_embeddings, nim_embeddings and openrouter_embeddings.
struct EmbeddingsConfig {
  std::string model = default_embeddings_model();
  std::string url = default_embeddings_url();
  std::uint64_t max_concurrent_requests = 25;
  std::uint64_t max_batch_size = 50000;         // texts per request
  std::optional<std::string> input_type;        // sent with document texts
  std::optional<std::string> input_type_query;  // sent with query texts
  std::optional<TlsConfig> tls_config;
  std::optional<bool> is_corvel_model;
  Auth auth;

  bool operator==(const EmbeddingsConfig&) const = default;

  static auto json_record() {
    using C = EmbeddingsConfig;
    return json::record(
        "EmbeddingsConfig", json::field("model", &C::model), json::field("url", &C::url),
        json::field("max_concurrent_requests", &C::max_concurrent_requests),
        json::field("max_batch_size", &C::max_batch_size), json::field("input_type", &C::input_type),
        json::field("input_type_query", &C::input_type_query), json::field("tls_config", &C::tls_config),
        json::field("is_corvel_model", &C::is_corvel_model), json::flatten(&C::auth));
  }

  // embeddings, openai_embeddings: the record as read.
  static std::expected<EmbeddingsConfig, ModelError> from_configuration(json::Value options);
  // nim_embeddings: NVIDIA's endpoint in place of the default one; input types "passage" and
  // "query" unless given, and checked.
  static std::expected<EmbeddingsConfig, ModelError> from_nim_configuration(json::Value options);
  // openrouter_embeddings: OpenRouter's endpoint in place of the default one.
  static std::expected<EmbeddingsConfig, ModelError> from_openrouter_configuration(json::Value options);
};

// A completion's token limit and the request key that carries it: {"format", "size"} or
// [format, size], never a bare number.
struct MaxTokensConfig {
  std::optional<MaxTokensFormat> format;
  std::uint64_t size = 0;

  bool operator==(const MaxTokensConfig&) const = default;

  static auto json_record() {
    return json::record("MaxTokensConfig", json::field("format", &MaxTokensConfig::format),
                        json::required("size", &MaxTokensConfig::size));
  }
};

// Providers completions, openai_completions, nim_completions and openrouter_chat. The generation
// keys are the model's defaults for every call.
struct CompletionsConfig {
  std::string model;
  std::string url = default_completions_url();
  std::uint64_t max_concurrent_requests = 25;
  std::optional<bool> is_corvel_model;
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
  std::optional<MaxTokensConfig> max_tokens;
  std::optional<double> top_p;
  std::optional<std::uint64_t> seed;
  std::optional<bool> thinking;
  std::optional<json::Value> extra_args;  // merged into each request by the adapter
  Auth auth;

  bool operator==(const CompletionsConfig&) const = default;

  static auto json_record() {
    using C = CompletionsConfig;
    return json::record(
        "CompletionsConfig", json::required("model", &C::model), json::field("url", &C::url),
        json::field("max_concurrent_requests", &C::max_concurrent_requests),
        json::field("is_corvel_model", &C::is_corvel_model), json::field("system_prompt", &C::system_prompt),
        json::field("temperature", &C::temperature), json::field("max_tokens", &C::max_tokens),
        json::field("top_p", &C::top_p), json::field("seed", &C::seed), json::field("thinking", &C::thinking),
        json::field("extra_args", &C::extra_args), json::flatten(&C::auth));
  }

  // completions: the record as read; a max_tokens without format keeps none.
  static std::expected<CompletionsConfig, json::Error> from_configuration(json::Value options);
  // openai_completions: format "default" filled into a max_tokens that has none.
  static std::expected<CompletionsConfig, json::Error> from_openai_configuration(json::Value options);
  // nim_completions: NVIDIA's endpoint in place of the default one; format "legacy" filled.
  static std::expected<CompletionsConfig, json::Error> from_nim_configuration(json::Value options);
  // openrouter_chat: OpenRouter's endpoint in place of the default one; format "default" filled.
  static std::expected<CompletionsConfig, json::Error> from_openrouter_configuration(json::Value options);
};

// Provider gemini. The key travels in the request URL's query, not in a header.
struct GeminiConfig {
  std::string model = default_model();
  std::string api_key;
  std::string url = default_url();  // base of the request URL
  std::uint64_t max_concurrent_requests = 25;
  std::optional<std::int64_t> thinking_budget;

  bool operator==(const GeminiConfig&) const = default;

  static std::string default_url();
  static std::string default_model();

  static auto json_record() {
    using C = GeminiConfig;
    return json::record("GeminiConfig", json::field("model", &C::model),
                        json::required("api_key", &C::api_key).secret(), json::field("url", &C::url),
                        json::field("max_concurrent_requests", &C::max_concurrent_requests),
                        json::field("thinking_budget", &C::thinking_budget));
  }

  static std::expected<GeminiConfig, json::Error> from_configuration(json::Value options);
};

// Which end of a long input a text-embeddings-inference server cuts.
enum class TruncationDirection { Left, Right };

inline auto json_enum(TruncationDirection) {
  return json::enumeration<TruncationDirection>(
      "TruncationDirection", {{TruncationDirection::Left, "Left"}, {TruncationDirection::Right, "Right"}});
}

// Provider hf_tei: a text-embeddings-inference server; the adapter appends "/embed" to `url`.
struct HfTeiConfig {
  std::string url = "http://localhost:8080";
  bool normalize = true;
  bool truncate = true;
  TruncationDirection truncation_direction = TruncationDirection::Right;
  std::uint64_t max_concurrent_requests = 25;
  std::uint64_t max_batch_size = 32;
  std::optional<TlsConfig> tls_config;
  Auth auth;

  bool operator==(const HfTeiConfig&) const = default;

  static auto json_record() {
    using C = HfTeiConfig;
    return json::record("HfTeiConfig", json::field("url", &C::url), json::field("normalize", &C::normalize),
                        json::field("truncate", &C::truncate),
                        json::field("truncation_direction", &C::truncation_direction),
                        json::field("max_concurrent_requests", &C::max_concurrent_requests),
                        json::field("max_batch_size", &C::max_batch_size),
                        json::field("tls_config", &C::tls_config), json::flatten(&C::auth));
  }

  static std::expected<HfTeiConfig, ModelError> from_configuration(json::Value options);
};

// Provider hf_tei_reranking; the adapter appends "/rerank" to `url`.
struct HfTeiRerankingConfig {
  std::string url = default_url();
  bool raw_scores = false;
  bool truncate = true;
  std::optional<TlsConfig> tls_config;
  Auth auth;

  bool operator==(const HfTeiRerankingConfig&) const = default;

  static std::string default_url();

  static auto json_record() {
    using C = HfTeiRerankingConfig;
    return json::record("HfTeiRerankingConfig", json::field("url", &C::url),
                        json::field("raw_scores", &C::raw_scores), json::field("truncate", &C::truncate),
                        json::field("tls_config", &C::tls_config), json::flatten(&C::auth));
  }

  static std::expected<HfTeiRerankingConfig, ModelError> from_configuration(json::Value options);
};

// Provider nim_reranking; `url` is posted to unchanged.
struct NimRerankingConfig {
  std::string model = default_model();
  std::string url = default_url();
  std::optional<bool> is_corvel_model;
  Auth auth;

  bool operator==(const NimRerankingConfig&) const = default;

  static std::string default_url();
  static std::string default_model();

  static auto json_record() {
    using C = NimRerankingConfig;
    return json::record("NimRerankingConfig", json::field("model", &C::model), json::field("url", &C::url),
                        json::field("is_corvel_model", &C::is_corvel_model), json::flatten(&C::auth));
  }

  static std::expected<NimRerankingConfig, json::Error> from_configuration(json::Value options);
};

// Provider nim_paddle_ocr.
struct NimOcrConfig {
  std::string url = default_url();
  std::optional<std::string> model;
  std::optional<bool> is_corvel_model;
  Auth auth;

  bool operator==(const NimOcrConfig&) const = default;

  static std::string default_url();

  static auto json_record() {
    using C = NimOcrConfig;
    return json::record("NimOcrConfig", json::field("url", &C::url), json::field("model", &C::model),
                        json::field("is_corvel_model", &C::is_corvel_model), json::flatten(&C::auth));
  }

  static std::expected<NimOcrConfig, json::Error> from_configuration(json::Value options);
};

// Provider nim_clip.
struct NimClipConfig {
  std::string model = default_model();
  std::string url = default_url();
  std::optional<bool> is_corvel_model;
  Auth auth;

  bool operator==(const NimClipConfig&) const = default;

  static std::string default_url();
  static std::string default_model();

  static auto json_record() {
    using C = NimClipConfig;
    return json::record("NimClipConfig", json::field("model", &C::model), json::field("url", &C::url),
                        json::field("is_corvel_model", &C::is_corvel_model), json::flatten(&C::auth));
  }

  static std::expected<NimClipConfig, json::Error> from_configuration(json::Value options);
};

}  // namespace ovra::model
