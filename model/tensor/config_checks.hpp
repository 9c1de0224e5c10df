// The numbers a model's "config.json" gives the graphs, checked before ggml sees them: ggml ends the
// process on a negative normalisation epsilon and on a tensor whose element count overflows its
// signed 64-bit counts, and a server process that ends takes every session with it.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>

namespace ovra::model::tensor {

// The largest size a configuration may give one dimension. Real models stay far below it, and the
// product of two such sizes, and of three with a sequence length, still fits ggml's counts.
inline constexpr std::uint64_t MAX_CONFIG_SIZE = std::uint64_t{1} << 31;

// `value` of `key` lies between `minimum` and MAX_CONFIG_SIZE. A size that gives a weight its
// elements has minimum 1: a weight without elements has no data for ggml to read.
std::expected<void, TensorError> check_size(std::string_view key, std::uint64_t value,
                                            std::uint64_t minimum = 1);

// One size of a configuration with its least value: 1 where it gives a weight its elements, 0 for a
// count of layers.
struct ConfigSize {
  std::string_view key;
  std::uint64_t value;
  std::uint64_t minimum = 1;
};

// The first of `sizes` that check_size refuses.
std::expected<void, TensorError> check_sizes(std::initializer_list<ConfigSize> sizes);

// A normalisation epsilon: a finite 32-bit float, not negative.
std::expected<void, TensorError> check_epsilon(std::string_view key, double value);

// A base or factor the graph takes a logarithm of or divides by: a finite 32-bit float above 0.
std::expected<void, TensorError> check_positive(std::string_view key, double value);

}  // namespace ovra::model::tensor
