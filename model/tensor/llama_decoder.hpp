// A Llama decoder as a ggml graph over the weights of one safetensors file: RMS norms, rotary
// positions in the half-rotation layout, grouped key/value heads, SwiGLU, and the logits of the
// last position. Keys and values of earlier steps live in a per-sequence cache on the host.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/record.hpp"
#include "model/error/model_error.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::model::tensor {

// The Llama 3 stretching of the rotary frequencies.
struct LlamaRopeScaling {
  double factor = 0;
  double low_freq_factor = 0;
  double high_freq_factor = 0;
  std::uint64_t original_max_position_embeddings = 0;
  std::optional<std::string> rope_type;

  static auto json_record() {
    using C = LlamaRopeScaling;
    return json::record("LlamaRopeScaling", json::required("factor", &C::factor),
                        json::required("low_freq_factor", &C::low_freq_factor),
                        json::required("high_freq_factor", &C::high_freq_factor),
                        json::required("original_max_position_embeddings", &C::original_max_position_embeddings),
                        json::field("rope_type", &C::rope_type));
  }
};

// The keys of a Llama "config.json" that the graph needs.
struct LlamaShape {
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  double rms_norm_eps = 0;
  std::uint64_t max_position_embeddings = 0;
  std::optional<std::uint64_t> num_key_value_heads;  // unset: one per attention head
  double rope_theta = 10000.0;
  std::optional<std::uint64_t> bos_token_id;
  std::optional<json::Value> eos_token_id;  // one id or a list; generation does not stop on it
  std::optional<LlamaRopeScaling> rope_scaling;
  bool tie_word_embeddings = false;
  // Accepted and without effect: the CPU graph has no fused attention kernel.
  bool use_flash_attention = false;

  static auto json_record() {
    using C = LlamaShape;
    return json::record(
        "LlamaConfig", json::required("hidden_size", &C::hidden_size),
        json::required("intermediate_size", &C::intermediate_size), json::required("vocab_size", &C::vocab_size),
        json::required("num_hidden_layers", &C::num_hidden_layers),
        json::required("num_attention_heads", &C::num_attention_heads),
        json::required("rms_norm_eps", &C::rms_norm_eps),
        json::required("max_position_embeddings", &C::max_position_embeddings),
        json::field("num_key_value_heads", &C::num_key_value_heads), json::field("rope_theta", &C::rope_theta),
        json::field("bos_token_id", &C::bos_token_id), json::field("eos_token_id", &C::eos_token_id),
        json::field("rope_scaling", &C::rope_scaling),
        json::field("tie_word_embeddings", &C::tie_word_embeddings));
  }

  // A missing or mistyped key is a JsonError ("missing field `…`"); sizes the graph cannot use
  // (heads not dividing the hidden size, a rope scaling other than Llama 3's) a TensorError.
  static std::expected<LlamaShape, ModelError> from_config(const json::Value& config, bool use_flash_attention);

  std::uint64_t kv_heads() const noexcept { return num_key_value_heads.value_or(num_attention_heads); }
  std::uint64_t head_dim() const noexcept { return hidden_size / num_attention_heads; }
};

// Keys and values of one sequence, per layer, position-major: [position][kv head][head dim].
struct LlamaKvCache {
  std::vector<std::vector<float>> keys, values;
  std::size_t length = 0;  // positions held
};

class LlamaDecoder {
 public:
  // Finds every weight of the configuration and checks its shape; without `lm_head.weight` a tied
  // model reads its logits off the embedding matrix.
  static std::expected<LlamaDecoder, TensorError> create(LlamaShape shape, WeightStore weights);

  const LlamaShape& shape() const noexcept { return shape_; }

  // Runs `ids` at positions cache.length, cache.length + 1, ... after the cached ones, appends their
  // keys and values to the cache, and returns the logits of the last one. Ids out of the vocabulary
  // and positions past max_position_embeddings are errors found before any graph is built.
  std::expected<std::vector<float>, TensorError> step(const std::vector<std::int32_t>& ids, LlamaKvCache& cache) const;

 private:
  struct Layer {
    ggml_tensor *attn_norm, *q, *k, *v, *o, *mlp_norm, *gate, *up, *down;
  };
  LlamaShape shape_;
  std::unique_ptr<WeightStore> weights_;
  ggml_tensor* embed_ = nullptr;
  ggml_tensor* norm_ = nullptr;
  ggml_tensor* head_ = nullptr;
  std::vector<Layer> layers_;
  std::vector<float> freq_factors_;  // empty without rope scaling
};

}  // namespace ovra::model::tensor
