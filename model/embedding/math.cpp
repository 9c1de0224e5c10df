// Pooling and normalisation over axis 1 of a dense tensor.
#include "model/embedding/math.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <functional>
#include <numeric>

namespace ovra::model::math {

namespace {

// The sizes before, along and after axis 1.
struct Axis1 {
  // Element (o, t, i) of the row-major data lies at (o * along + t) * inner + i; the loops below
  // all index this way.
  std::size_t outer, along, inner;
};

std::expected<Axis1, TensorError> axis1(const Tensor& t) {
  if (t.shape.size() < 2)
    return std::unexpected(
        TensorError{std::format("unexpected rank, expected at least 2, got {} (dimension 1 out of range)", t.shape.size()),
                    nullptr});
  // All axes after axis 1 are folded into one. Shape [2, 3, 4] gives 2, 3 and 4; for shape [2, 3]
  // the product is empty and inner is 1.
  std::size_t inner = std::accumulate(t.shape.begin() + 2, t.shape.end(), std::size_t{1}, std::multiplies<>());
  Axis1 a{t.shape[0], t.shape[1], inner};
  // The loops index the data without further checks and rely on this match between shape and
  // element count.
  if (a.outer * a.along * a.inner != t.data.size())
    return std::unexpected(TensorError{
        std::format("shape holds {} elements but the tensor has {}", a.outer * a.along * a.inner, t.data.size()), nullptr});
  return a;
}

}  // namespace

std::expected<Tensor, TensorError> mean_pooling(Tensor embeddings, double n_tokens) {
  auto a = axis1(embeddings);
  if (!a) return std::unexpected(a.error());
  Tensor out;
  out.shape = embeddings.shape;
  // Dropping axis 1 turns [2, 3, 4] into [2, 4], which matches the outer * inner elements
  // allocated next.
  out.shape.erase(out.shape.begin() + 1);
  out.data.assign(a->outer * a->inner, 0.0f);
  for (std::size_t o = 0; o < a->outer; ++o)
    for (std::size_t t = 0; t < a->along; ++t)
      for (std::size_t i = 0; i < a->inner; ++i)
        out.data[o * a->inner + i] += embeddings.data[(o * a->along + t) * a->inner + i];
  // The reciprocal is taken in double and rounded to float once, then multiplied in; dividing each
  // sum instead could change the last bits. The caller must keep n_tokens nonzero.
  auto scale = static_cast<float>(1.0 / n_tokens);
  for (float& x : out.data) x *= scale;
  return out;
}

std::expected<Tensor, TensorError> mean_pooling(Tensor embeddings, std::span<const float> mask) {
  auto a = axis1(embeddings);
  if (!a) return std::unexpected(a.error());
  if (mask.size() != a->outer * a->along)
    return std::unexpected(TensorError{
        std::format("the mask holds {} positions but the tensor has {}", mask.size(), a->outer * a->along),
        nullptr});
  Tensor out;
  out.shape = embeddings.shape;
  out.shape.erase(out.shape.begin() + 1);
  out.data.assign(a->outer * a->inner, 0.0f);
  for (std::size_t o = 0; o < a->outer; ++o) {
    float* row = out.data.data() + o * a->inner;
    float count = 0.0f;
    for (std::size_t t = 0; t < a->along; ++t) {
      const float m = mask[o * a->along + t];
      // Masked positions are skipped, not multiplied by zero, since zero times an infinity or NaN
      // is NaN and padding would then spoil the row.
      if (m == 0.0f) continue;
      count += m;
      const float* x = embeddings.data.data() + (o * a->along + t) * a->inner;
      for (std::size_t i = 0; i < a->inner; ++i) row[i] += m * x[i];
    }
    // The divisor is the sum of the mask values. With mask 1, 1, 0 and values 2, 4, 9 the result
    // is (2 + 4) / 2 = 3.
    const float divisor = std::max(count, 1e-9f);
    for (std::size_t i = 0; i < a->inner; ++i) row[i] /= divisor;
  }
  return out;
}

std::expected<Tensor, TensorError> normalize_l2(const Tensor& v) {
  auto a = axis1(v);
  if (!a) return std::unexpected(a.error());
  Tensor out = v;
  // Each norm runs along axis 1 with o and i fixed. For [rows, hidden], inner is 1 and this is one
  // norm per row: 3, 4 has the sum 25 and the norm 5, and becomes 0.6, 0.8. Squares are read from
  // `v`, not from the copy being divided.
  for (std::size_t o = 0; o < a->outer; ++o)
    for (std::size_t i = 0; i < a->inner; ++i) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < a->along; ++t) {
        float x = v.data[(o * a->along + t) * a->inner + i];
        sum += x * x;
      }
      float norm = std::sqrt(sum);
      for (std::size_t t = 0; t < a->along; ++t) out.data[(o * a->along + t) * a->inner + i] /= norm;
    }
  return out;
}

// Pooling removes the token axis, so axis 1 of its result is the hidden axis and each row gets
// unit length. The input needs at least three axes: a two-axis tensor pools to one axis, which
// normalize_l2 refuses.
std::expected<Tensor, TensorError> normalize_embeddings(Tensor embeddings, double n_tokens) {
  auto pooled = mean_pooling(std::move(embeddings), n_tokens);
  if (!pooled) return std::unexpected(pooled.error());
  return normalize_l2(*pooled);
}

std::expected<Tensor, TensorError> normalize_embeddings(Tensor embeddings, std::span<const float> mask) {
  auto pooled = mean_pooling(std::move(embeddings), mask);
  if (!pooled) return std::unexpected(pooled.error());
  return normalize_l2(*pooled);
}

std::vector<float> l2_normalize(std::vector<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
  return v;
}

}  // namespace ovra::model::math
