/*
 * Appends ggml nodes for normalisation, dense projection and multi-head attention to the caller's
 * context; the numbers only exist once the graph holding the returned tensor is computed.
 * self_attention sends its input through linear three times and leaves the output projection to
 * the caller. pack_dense works on stored weights instead of a graph, filling in the pointers that
 * dense_weights hands on.
 */
#include "model/tensor/layers.hpp"

#include "model/tensor/fused_ops.hpp"
#include "model/tensor/packed_gemm.hpp"

#include <cmath>
#include <vector>

namespace ovra::model::tensor {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, const Norm& n, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), n.weight), n.bias);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const Dense& d) {
  return ggml_add(ctx, ggml_mul_mat(ctx, d.weight, x), d.bias);
}

ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const Dense& query, const Dense& key,
                            const Dense& value, std::int64_t heads, std::int64_t tokens, std::int64_t rows,
                            ggml_tensor* mask) {
  const std::int64_t hidden = x->ne[0], dh = hidden / heads;
  ggml_tensor* q = ggml_reshape_4d(ctx, linear(ctx, x, query), dh, heads, tokens, rows);
  ggml_tensor* k = ggml_reshape_4d(ctx, linear(ctx, x, key), dh, heads, tokens, rows);
  ggml_tensor* v = ggml_reshape_4d(ctx, linear(ctx, x, value), dh, heads, tokens, rows);
  // Heads move outside the token axis, so the products below treat each head of each row
  // separately.
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));                // [dh, T, heads, rows]
  k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, dh, heads, rows]
  ggml_tensor* scores = ggml_scale(ctx, ggml_mul_mat(ctx, k, q), 1.0f / std::sqrt(static_cast<float>(dh)));
  if (mask) scores = ggml_add(ctx, scores, mask);                      // [T_k, T_q, heads, rows]
  ggml_tensor* mixed = ggml_mul_mat(ctx, vt, ggml_soft_max(ctx, scores));  // [dh, T_q, heads, rows]
  // The permute puts the heads back beside dh; the reshape needs contiguous data, hence the copy.
  return ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, mixed, 0, 2, 1, 3)), hidden, tokens * rows);
}

std::expected<void, TensorError> pack_dense(WeightStore& store, std::span<Dense* const> layers) {
  // Succeeds without touching `packed`, so null there means the plain weight.
  if (!fused_ops_available() || !packed_products_available()) return {};
  std::vector<ggml_tensor*> weights;
  for (const Dense* d : layers) weights.push_back(d->weight);
  // One call covers all layers, since a store packs only once.
  auto packed = store.pack(weights);
  if (!packed) return std::unexpected(packed.error());
  for (std::size_t i = 0; i < layers.size(); ++i) layers[i]->packed = (*packed)[i];
  return {};
}

}  // namespace ovra::model::tensor
