// Embedding maths of the local encoders: mean pooling over the token axis and L2 normalisation.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

namespace ovra::model::math {

// A dense row-major tensor of 32-bit floats.
struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> data;
};

// [rows, tokens, hidden] summed over the token axis and multiplied by 1/n_tokens: [rows, hidden].
// Every position counts, padding included; the divisor is the caller's.
std::expected<Tensor, TensorError> mean_pooling(Tensor embeddings, double n_tokens);

// [rows, tokens, hidden] averaged over the positions whose `mask` ([rows, tokens]) is 1: the padding
// of a batch takes no part, so that a text gets the same vector alone and in any batch. The divisor
// is the row's count of positions, at least 1e-9 (a row without any pools to zeros).
std::expected<Tensor, TensorError> mean_pooling(Tensor embeddings, std::span<const float> mask);

// Each row divided by its Euclidean norm (over axis 1). Nothing is added to the norm: an all-zero row
// becomes NaN.
std::expected<Tensor, TensorError> normalize_l2(const Tensor& v);

// Divides each element of one vector by its Euclidean length, in place. The squares are summed in
// index order in 32-bit floats; a sum that is not above 0 (empty, all zeros, NaN) leaves the
// vector unchanged, unlike normalize_l2, whose all-zero rows become NaN.
std::vector<float> l2_normalize(std::vector<float> v);

// normalize_l2(mean_pooling(embeddings, n_tokens)).
std::expected<Tensor, TensorError> normalize_embeddings(Tensor embeddings, double n_tokens);
// normalize_l2(mean_pooling(embeddings, mask)).
std::expected<Tensor, TensorError> normalize_embeddings(Tensor embeddings, std::span<const float> mask);

}  // namespace ovra::model::math
