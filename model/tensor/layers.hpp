// The transformer pieces the encoders share, as ggml graph nodes: LayerNorm, a dense layer, and
// multi-head self-attention.
#pragma once
#include "ovra/cpp_only.hpp"

#include <ggml.h>

#include <cstdint>

namespace ovra::model::tensor {

struct Norm {
  ggml_tensor* weight;
  ggml_tensor* bias;
};

struct Dense {
  ggml_tensor* weight;
  ggml_tensor* bias;
};

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, const Norm& n, float eps);
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const Dense& d);

// Softmax(q·kᵀ/√d_h + mask)·v over x [hidden, tokens·rows], before the output projection; the mask
// (additive, [tokens_k, tokens_q] or with a row axis after the heads' one) may be null.
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const Dense& query, const Dense& key,
                            const Dense& value, std::int64_t heads, std::int64_t tokens, std::int64_t rows,
                            ggml_tensor* mask);

}  // namespace ovra::model::tensor
