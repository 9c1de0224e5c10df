// The packed product against a sum in double, over shapes that leave partial tiles of rows and of
// outputs, row strides wider than the rows, and sums added onto what the output held.
#include "model/tensor/packed_gemm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace ovra::model::tensor;

namespace {

TEST(PackedProduct, EqualsTheProductInDouble) {
  if (!packed_products_available()) GTEST_SKIP() << "this CPU has no AVX-512F";
  struct Shape {
    std::int64_t rows, in, out, lda, ldc;
  };
  // 14 rows make a tile and 32 outputs a panel; 1,000 rows of 300 inputs span several row blocks.
  const Shape shapes[] = {{1, 1, 1, 1, 1},       {13, 7, 31, 7, 31},     {14, 16, 32, 16, 32},
                          {15, 33, 33, 40, 50},  {29, 384, 100, 384, 100}, {1000, 300, 65, 300, 70},
                          {3, 1536, 17, 1600, 17}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.rows << " rows, " << s.in << " in, " << s.out << " out");
    std::vector<float> a(static_cast<std::size_t>(s.rows * s.lda)), w(static_cast<std::size_t>(s.out * s.in));
    std::vector<float> c(static_cast<std::size_t>(s.rows * s.ldc));
    std::uint32_t seed = 1;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    };
    for (auto& v : a) v = next();
    for (auto& v : w) v = next();
    for (auto& v : c) v = next();
    const std::vector<float> before = c;
    std::vector<float> packed(static_cast<std::size_t>(packed_floats(s.in, s.out)));
    pack_weight(w.data(), s.in, s.out, packed.data());
    packed_product_add(s.rows, a.data(), s.lda, packed.data(), s.in, s.out, c.data(), s.ldc);
    for (std::int64_t r = 0; r < s.rows; ++r)
      for (std::int64_t o = 0; o < s.ldc; ++o) {
        const auto at = static_cast<std::size_t>(r * s.ldc + o);
        if (o >= s.out) {
          // Past the outputs the row's spare floats are left alone.
          ASSERT_EQ(c[at], before[at]) << "row " << r << ", float " << o;
          continue;
        }
        double want = before[at];
        for (std::int64_t k = 0; k < s.in; ++k)
          want += static_cast<double>(a[static_cast<std::size_t>(r * s.lda + k)]) * w[static_cast<std::size_t>(o * s.in + k)];
        ASSERT_NEAR(c[at], want, 1e-5 * std::sqrt(static_cast<double>(s.in)) + 1e-6) << "row " << r << ", output " << o;
      }
  }
}

}  // namespace
