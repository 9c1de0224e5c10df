// Products with a dense layer's weight packed once, when the model loads, in the order the product
// reads it: panels of 32 outputs, each panel the weight's columns one input after the other. A
// product of OpenBLAS packs its right-hand matrix anew on every call; with a batch shared among
// threads in groups of a few hundred tokens, every group packed the whole model's weights again,
// and the threads' packed copies crowded each other out of the caches. Packed once, the weights
// are only read, by every thread alike.
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstdint>

namespace ovra::model::tensor {

// Whether this CPU computes the packed products (AVX-512F); elsewhere the weights stay as they are.
bool packed_products_available() noexcept;

// Floats of the packed form of a weight of `in` inputs and `out` outputs.
std::int64_t packed_floats(std::int64_t in, std::int64_t out) noexcept;

// `weight` [out][in] (ggml's [in, out], inputs contiguous) into `packed` (packed_floats of them).
void pack_weight(const float* weight, std::int64_t in, std::int64_t out, float* packed) noexcept;

// c [rows][out] (rows `ldc` floats apart) += a [rows][in] (rows `lda` apart) · weightᵀ, with the
// weight in its packed form. Only where packed_products_available().
void packed_product_add(std::int64_t rows, const float* a, std::int64_t lda, const float* packed, std::int64_t in,
                        std::int64_t out, float* c, std::int64_t ldc) noexcept;

}  // namespace ovra::model::tensor
