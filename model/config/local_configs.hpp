// Options of the models that run inside the server process. These readers are lenient: a key that
// a record does not define is ignored, and missing keys take defaults (the model-hub cache
// directory is looked up anew each time it is needed). The generation records keep their settings
// as the model's defaults, completed by each call's own settings.
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"
#include "model/error/model_error.hpp"
#include "model/config/inference_config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ovra::model {

// The default directory of the model-hub cache: ".cache/huggingface/hub" under TMPDIR when it is
// set, not empty and valid UTF-8, else under the home directory ("/" when there is none). Reads the
// environment on every call; bytes that are not UTF-8 are replaced.
std::string default_models_path();

std::string default_bert_model();
std::string default_bert_revision();
std::string default_t5_model();
std::string default_t5_revision();
std::string default_clip_model();

// Provider bert_local. Also read from an array of up to three elements in field order.
struct BertConfig {
  std::string model = default_bert_model();
  std::string revision = default_bert_revision();
  std::string cache_dir = default_models_path();

  bool operator==(const BertConfig&) const = default;

  static auto json_record() {
    return json::record("BertConfig", json::field("model", &BertConfig::model),
                        json::field("revision", &BertConfig::revision),
                        json::field("cache_dir", &BertConfig::cache_dir))
        .allow_short_array();
  }

  static std::expected<BertConfig, json::Error> from_configuration(json::Value options);
};

// Provider clip_local. Also read from an array of up to four elements in field order.
struct ClipConfig {
  std::string model = default_clip_model();
  std::string revision = "refs/pr/15";
  std::string cache_dir = default_models_path();
  std::uint64_t image_size = 224;  // side of the square image the encoder takes, in pixels

  bool operator==(const ClipConfig&) const = default;

  static auto json_record() {
    return json::record("ClipConfig", json::field("model", &ClipConfig::model),
                        json::field("revision", &ClipConfig::revision),
                        json::field("cache_dir", &ClipConfig::cache_dir),
                        json::field("image_size", &ClipConfig::image_size))
        .allow_short_array();
  }

  static std::expected<ClipConfig, json::Error> from_configuration(json::Value options);
};

// Provider t5_local; the generation keys stand beside its own.
struct T5Config {
  std::string model = default_t5_model();
  std::string revision = default_t5_revision();
  std::string model_path = default_models_path();  // carried only; the files come from the hub cache
  std::string cache_dir = default_models_path();
  InferenceConfig inference;

  bool operator==(const T5Config&) const = default;

  static auto json_record() {
    return json::record("T5Config", json::field("model", &T5Config::model),
                        json::field("revision", &T5Config::revision),
                        json::field("model_path", &T5Config::model_path),
                        json::field("cache_dir", &T5Config::cache_dir), json::flatten(&T5Config::inference));
  }

  // Fills temperature 0, top_p 0.9, max_tokens 16384, a fixed seed, repeat_penalty 1.1 and
  // repeat_last_n 64 where the options leave them unset.
  static std::expected<T5Config, json::Error> from_configuration(json::Value options);
};

// Provider llama_instruct_local (safetensors weights); the generation keys stand beside its own.
struct LlamaConfig {
  std::string model = default_model();
  std::string revision = default_revision();
  std::string cache_dir = default_models_path();
  bool use_flash_attention = false;
  std::string model_path = default_model_path();  // the weights file in the repository
  std::uint64_t sample_len = 64;
  bool use_kv_cache = true;
  InferenceConfig inference;

  bool operator==(const LlamaConfig&) const = default;

  static std::string default_model();
  static std::string default_revision();
  static std::string default_model_path();

  static auto json_record() {
    using C = LlamaConfig;
    return json::record("LlamaConfig", json::field("model", &C::model), json::field("revision", &C::revision),
                        json::field("cache_dir", &C::cache_dir),
                        json::field("use_flash_attention", &C::use_flash_attention),
                        json::field("model_path", &C::model_path), json::field("sample_len", &C::sample_len),
                        json::field("use_kv_cache", &C::use_kv_cache), json::flatten(&C::inference));
  }

  // Leaves the generation keys as given: the adapter applies its own defaults when it runs.
  static std::expected<LlamaConfig, json::Error> from_configuration(json::Value options);
};

// Where a GGUF file comes from: `local_path` when set, otherwise `model_file` of hub repository
// `model` at `revision`. Which of them suffices is checked when the model is loaded.
struct LlamaCppModelSource {
  std::optional<std::string> model;
  std::string revision = "main";
  std::optional<std::string> model_file;
  std::optional<std::string> local_path;
  std::string cache_dir = default_models_path();

  bool operator==(const LlamaCppModelSource&) const = default;

  static auto json_record() {
    using C = LlamaCppModelSource;
    return json::record("LlamaCppModelSource", json::field("model", &C::model),
                        json::field("revision", &C::revision), json::field("model_file", &C::model_file),
                        json::field("local_path", &C::local_path), json::field("cache_dir", &C::cache_dir));
  }
};

// How the token vectors of one text become one embedding.
enum class LlamaCppPooling { Unspecified, None, Mean, Cls, Last };

inline auto json_enum(LlamaCppPooling) {
  return json::enumeration<LlamaCppPooling>("LlamaCppPooling", {{LlamaCppPooling::Unspecified, "unspecified"},
                                                                {LlamaCppPooling::None, "none"},
                                                                {LlamaCppPooling::Mean, "mean"},
                                                                {LlamaCppPooling::Cls, "cls"},
                                                                {LlamaCppPooling::Last, "last"}});
}

// Provider llamacpp_generate; the source and generation keys stand beside its own.
struct LlamaCppGenerateConfig {
  std::uint32_t n_ctx = 4096;                // context window in tokens, above 0
  std::optional<std::string> chat_template;  // a built-in template name or a template text
  LlamaCppModelSource source;
  InferenceConfig inference;

  bool operator==(const LlamaCppGenerateConfig&) const = default;

  static auto json_record() {
    using C = LlamaCppGenerateConfig;
    return json::record("LlamaCppGenerateConfig", json::field("n_ctx", &C::n_ctx),
                        json::field("chat_template", &C::chat_template), json::flatten(&C::source),
                        json::flatten(&C::inference));
  }

  // Fills temperature 0.7, top_p 0.9, max_tokens 512, repeat_penalty 1.1 and repeat_last_n 64
  // where unset; errors read "invalid llamacpp_generate config: ...".
  static std::expected<LlamaCppGenerateConfig, ModelError> from_configuration(json::Value options);
};

// Provider llamacpp_embeddings; generation keys are ignored like any other foreign key.
struct LlamaCppEmbeddingConfig {
  std::uint32_t n_ctx = 2048;
  LlamaCppPooling pooling = LlamaCppPooling::Unspecified;
  bool normalize = true;  // L2-normalise each embedding
  LlamaCppModelSource source;

  bool operator==(const LlamaCppEmbeddingConfig&) const = default;

  static auto json_record() {
    using C = LlamaCppEmbeddingConfig;
    return json::record("LlamaCppEmbeddingConfig", json::field("n_ctx", &C::n_ctx),
                        json::field("pooling", &C::pooling), json::field("normalize", &C::normalize),
                        json::flatten(&C::source));
  }

  // Errors read "invalid llamacpp_embeddings config: ...".
  static std::expected<LlamaCppEmbeddingConfig, ModelError> from_configuration(json::Value options);
};


}  // namespace ovra::model
