// A T5 encoder-decoder as ggml graphs over the weights of one safetensors file: the encoder's last
// hidden states, and decoder steps that keep their own self-attention keys and values.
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
#include <span>
#include <string>
#include <vector>

namespace ovra::model::tensor {

enum class T5FeedForward { Relu, GatedGelu, GatedSilu };

// The keys of a T5 "config.json" that the graphs read; the others are ignored.
struct T5Shape {
  std::uint64_t vocab_size = 0;
  std::uint64_t d_model = 0;
  std::uint64_t d_kv = 0;
  std::uint64_t d_ff = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t num_heads = 0;
  std::optional<std::uint64_t> num_decoder_layers;  // unset: num_layers
  std::uint64_t relative_attention_num_buckets = 32;
  std::uint64_t relative_attention_max_distance = 128;
  double layer_norm_epsilon = 1e-6;
  std::string feed_forward_proj = "relu";
  bool tie_word_embeddings = true;
  bool use_cache = true;
  std::uint64_t pad_token_id = 0;
  std::uint64_t eos_token_id = 1;
  std::optional<std::uint64_t> decoder_start_token_id;

  static auto json_record() {
    using S = T5Shape;
    return json::record(
        "T5Config", json::required("vocab_size", &S::vocab_size), json::required("d_model", &S::d_model),
        json::required("d_kv", &S::d_kv), json::required("d_ff", &S::d_ff),
        json::required("num_layers", &S::num_layers), json::required("num_heads", &S::num_heads),
        json::field("num_decoder_layers", &S::num_decoder_layers),
        json::field("relative_attention_num_buckets", &S::relative_attention_num_buckets),
        json::field("relative_attention_max_distance", &S::relative_attention_max_distance),
        json::field("layer_norm_epsilon", &S::layer_norm_epsilon),
        json::field("feed_forward_proj", &S::feed_forward_proj),
        json::field("tie_word_embeddings", &S::tie_word_embeddings), json::field("use_cache", &S::use_cache),
        json::field("pad_token_id", &S::pad_token_id), json::field("eos_token_id", &S::eos_token_id),
        json::field("decoder_start_token_id", &S::decoder_start_token_id));
  }

  // A missing required key or a value of the wrong type is a JsonError, as is a feed-forward
  // projection the graphs do not have; sizes the graphs cannot use (zero heads, ...) a TensorError.
  static std::expected<T5Shape, ModelError> from_config(const json::Value& config);

  std::size_t decoder_layers() const noexcept {
    return static_cast<std::size_t>(num_decoder_layers.value_or(num_layers));
  }
  T5FeedForward feed_forward() const noexcept;
  // The token decoding starts from.
  std::uint64_t start_token() const noexcept { return decoder_start_token_id.value_or(pad_token_id); }
};

// T5's bucket of the distance from a query to a key (key position minus query position).
std::size_t t5_relative_bucket(std::int64_t relative, bool bidirectional, std::size_t num_buckets,
                               std::size_t max_distance) noexcept;

class T5Model {
 public:
  // What one prompt's decoding keeps between steps: the encoder's keys and values for every
  // decoder layer's cross-attention, computed once, and the self-attention keys and values of the
  // tokens fed so far. Rows of n_heads * d_kv floats, one per token.
  struct DecoderState {
    std::size_t encoded_length = 0;
    std::vector<std::vector<float>> cross_k, cross_v;
    std::size_t length = 0;
    std::vector<std::vector<float>> self_k, self_v;
    // Forgets the fed tokens, keeps the encoder's part.
    void clear_self();
  };

  // Finds every weight the graphs need and checks their shapes; `with_decoder` false builds the
  // encoder alone.
  static std::expected<T5Model, TensorError> create(T5Shape shape, WeightStore weights, bool with_decoder);

  const T5Shape& shape() const noexcept { return shape_; }

  // The encoder's last hidden states of one sequence, [n][d_model] flattened. Ids outside the
  // embedding and sequences whose attention scores would not fit are refused before any graph.
  std::expected<std::vector<float>, TensorError> encode(std::span<const std::int32_t> ids) const;

  // Runs the encoder and computes every decoder layer's cross-attention keys and values.
  std::expected<DecoderState, TensorError> start(std::span<const std::int32_t> ids) const;

  // Feeds `tokens` after the state's earlier ones (causal self-attention over them all) and
  // returns the logits of the last one; the tokens' keys and values join the state.
  std::expected<std::vector<float>, TensorError> step(std::span<const std::int32_t> tokens,
                                                      DecoderState& state) const;

 private:
  struct Attention {
    ggml_tensor *q, *k, *v, *o;
  };
  struct FeedForward {
    ggml_tensor *wi, *wi_1, *wo;  // wi is wi_0 when gated
  };
  struct EncoderLayer {
    ggml_tensor* attn_norm;
    Attention attn;
    ggml_tensor* ff_norm;
    FeedForward ff;
  };
  struct DecoderLayer {
    ggml_tensor* self_norm;
    Attention self;
    ggml_tensor* cross_norm;
    Attention cross;
    ggml_tensor* ff_norm;
    FeedForward ff;
  };

  std::expected<void, TensorError> check_ids(std::span<const std::int32_t> ids, std::size_t keys) const;
  // The relative position bias of `queries` queries at positions from `first_query` over `keys`
  // keys, [head][query][key] flattened, with keys after their query masked when causal.
  std::vector<float> position_bias(const std::vector<float>& table, std::size_t first_query,
                                   std::size_t queries, std::size_t keys, bool causal) const;
  std::expected<ggml_tensor*, TensorError> encoder_graph(Graph& g, std::span<const std::int32_t> ids) const;

  T5Shape shape_;
  std::unique_ptr<WeightStore> weights_;
  ggml_tensor* shared_ = nullptr;
  std::vector<float> encoder_bias_;  // [bucket][head]
  ggml_tensor* encoder_final_ = nullptr;
  std::vector<EncoderLayer> encoder_;
  std::vector<float> decoder_bias_;
  ggml_tensor* decoder_final_ = nullptr;
  ggml_tensor* lm_head_ = nullptr;  // untied only
  std::vector<DecoderLayer> decoder_;
};

}  // namespace ovra::model::tensor
