// The transformer pieces the encoders share, as ggml graph nodes: LayerNorm, a dense layer, and
// multi-head self-attention.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/tensor/fused_ops.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include <ggml.h>

#include <cstdint>
#include <expected>
#include <span>

namespace ovra::model::tensor {

struct Norm {
  ggml_tensor* weight;
  ggml_tensor* bias;
};

struct Dense {
  ggml_tensor* weight;
  ggml_tensor* bias;
  ggml_tensor* packed = nullptr;  // the weight packed for the fused operations, where it was
};

// Packs the weight of each dense layer, kept by `store`, where the fused operations run and this
// CPU computes packed products; else nothing.
std::expected<void, TensorError> pack_dense(WeightStore& store, std::span<Dense* const> layers);

// A dense layer as the fused operations take it.
inline DenseWeights dense_weights(const Dense& d) { return {d.weight, d.bias, d.packed}; }

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, const Norm& n, float eps);
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const Dense& d);

// Softmax(q·kᵀ/√d_h + mask)·v over x [hidden, tokens·rows], before the output projection; the mask
// (additive, [tokens_k, tokens_q] or with a row axis after the heads' one) may be null.
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const Dense& query, const Dense& key,
                            const Dense& value, std::int64_t heads, std::int64_t tokens, std::int64_t rows,
                            ggml_tensor* mask);

}  // namespace ovra::model::tensor
