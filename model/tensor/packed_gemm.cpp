#include "model/tensor/packed_gemm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <utility>

namespace ovra::model::tensor {

namespace {

// A tile of the product is ROWS rows by PANEL outputs: 28 of the 32 vector registers hold its sums,
// two the panel's values for one input, one the broadcast input.
constexpr int PANEL = 32;
constexpr int ROWS = 14;
// Rows of `a` taken at a time, so that they stay in the core's cache while every panel passes.
constexpr std::int64_t BLOCK_BYTES = 256 * 1024;

// The tiles of R rows (R <= ROWS) by every panel.
template <int R>
__attribute__((target("avx512f"))) void tile_rows(const float* a, std::int64_t lda, const float* packed,
                                                  std::int64_t in, std::int64_t out, float* c, std::int64_t ldc) {
  const std::int64_t panels = (out + PANEL - 1) / PANEL;
  for (std::int64_t p = 0; p < panels; ++p) {
    // The last panel's outputs past `out` are padding: neither read from nor written to `c`.
    const std::int64_t left = out - p * PANEL;
    const auto low = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
    const auto high = static_cast<__mmask16>(left >= 32 ? 0xFFFF : left <= 16 ? 0 : (1u << (left - 16)) - 1);
    const float* w = packed + p * in * PANEL;
    float* cp = c + p * PANEL;
    __m512 sum_low[R], sum_high[R];
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      sum_low[i] = _mm512_maskz_loadu_ps(low, cp + i * ldc);
      sum_high[i] = _mm512_maskz_loadu_ps(high, cp + i * ldc + 16);
    }
    for (std::int64_t k = 0; k < in; ++k) {
      const __m512 w_low = _mm512_loadu_ps(w + k * PANEL);
      const __m512 w_high = _mm512_loadu_ps(w + k * PANEL + 16);
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        const __m512 x = _mm512_set1_ps(a[i * lda + k]);
        sum_low[i] = _mm512_fmadd_ps(x, w_low, sum_low[i]);
        sum_high[i] = _mm512_fmadd_ps(x, w_high, sum_high[i]);
      }
    }
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      _mm512_mask_storeu_ps(cp + i * ldc, low, sum_low[i]);
      _mm512_mask_storeu_ps(cp + i * ldc + 16, high, sum_high[i]);
    }
  }
}

// The last rows of a block, fewer than ROWS.
template <int... R>
void tail_rows(std::int64_t rows, const float* a, std::int64_t lda, const float* packed, std::int64_t in,
               std::int64_t out, float* c, std::int64_t ldc, std::integer_sequence<int, R...>) {
  ((rows == R + 1 ? tile_rows<R + 1>(a, lda, packed, in, out, c, ldc) : void()), ...);
}

}  // namespace

bool packed_products_available() noexcept {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

std::int64_t packed_floats(std::int64_t in, std::int64_t out) noexcept {
  return (out + PANEL - 1) / PANEL * PANEL * in;
}

void pack_weight(const float* weight, std::int64_t in, std::int64_t out, float* packed) noexcept {
  const std::int64_t panels = (out + PANEL - 1) / PANEL;
  for (std::int64_t p = 0; p < panels; ++p)
    for (std::int64_t k = 0; k < in; ++k)
      for (std::int64_t j = 0; j < PANEL; ++j) {
        const std::int64_t o = p * PANEL + j;
        packed[(p * in + k) * PANEL + j] = o < out ? weight[o * in + k] : 0.0f;
      }
}

void packed_product_add(std::int64_t rows, const float* a, std::int64_t lda, const float* packed, std::int64_t in,
                        std::int64_t out, float* c, std::int64_t ldc) noexcept {
  const std::int64_t block =
      std::max<std::int64_t>(ROWS, BLOCK_BYTES / std::max<std::int64_t>(1, in * 4) / ROWS * ROWS);
  for (std::int64_t b = 0; b < rows; b += block) {
    const std::int64_t n = std::min(block, rows - b);
    std::int64_t r = 0;
    for (; r + ROWS <= n; r += ROWS) tile_rows<ROWS>(a + (b + r) * lda, lda, packed, in, out, c + (b + r) * ldc, ldc);
    if (r < n)
      tail_rows(n - r, a + (b + r) * lda, lda, packed, in, out, c + (b + r) * ldc, ldc,
                std::make_integer_sequence<int, ROWS - 1>{});
  }
}

}  // namespace ovra::model::tensor
