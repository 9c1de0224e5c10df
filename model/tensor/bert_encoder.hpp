// A post-LayerNorm BERT encoder as a ggml graph over the weights of one safetensors file: the last
// hidden states of a padded batch, without the pooler.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/error.hpp"
#include "model/error/model_error.hpp"
#include "model/tensor/fused_ops.hpp"
#include "model/tensor/ggml_runtime.hpp"
#include "model/tensor/layers.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::model::tensor {

struct BertShape {
  std::size_t vocab_size = 30522;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 12;
  std::size_t num_attention_heads = 12;
  std::size_t intermediate_size = 3072;
  Activation hidden_act = Activation::GeluErf;
  std::size_t max_position_embeddings = 512;
  std::size_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;

  // The keys of a model's "config.json"; absent ones take the usual BERT defaults. A missing or
  // unusable hidden size is a ModelError ("model requires hidden_size"); a position embedding
  // other than "absolute", or an activation the graph does not have, a TensorError.
  static std::expected<BertShape, ModelError> from_config(const json::Value& config);
};

class BertEncoder {
 public:
  // Finds every weight the graph needs, with or without the "bert." prefix and with the older
  // LayerNorm gamma/beta names, and checks their shapes.
  static std::expected<BertEncoder, TensorError> create(BertShape shape, WeightStore weights);

  const BertShape& shape() const noexcept { return shape_; }

  // `ids` and `mask` hold `rows` sequences of `length` tokens each; token types are all 0. Returns
  // the hidden states, [rows][length][hidden] flattened. Ids out of the vocabulary and a length over
  // the positions are errors found before any graph is built.
  std::expected<std::vector<float>, TensorError> forward(const std::vector<std::int32_t>& ids,
                                                         const std::vector<float>& mask, std::size_t rows,
                                                         std::size_t length) const;

 private:
  struct Layer {
    Dense query, key, value, attn_out;
    Norm attn_norm;
    Dense intermediate, output;
    Norm out_norm;
  };
  // Rows [0, rows) of `ids` and `mask` through one graph, computed by `threads` threads.
  std::expected<std::vector<float>, TensorError> forward_slice(const std::int32_t* ids, const float* mask,
                                                               std::size_t rows, std::size_t length,
                                                               int threads) const;

  BertShape shape_;
  std::unique_ptr<WeightStore> weights_;
  ggml_tensor* word_ = nullptr;
  ggml_tensor* position_ = nullptr;
  ggml_tensor* type_ = nullptr;
  Norm embed_norm_{};
  std::vector<Layer> layers_;
};

}  // namespace ovra::model::tensor
