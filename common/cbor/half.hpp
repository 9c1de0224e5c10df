// Half precision (IEEE 754 binary16), CBOR's narrowest float: exact conversions both ways.
#pragma once

#include "ovra/cpp_only.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdfloat>

namespace ovra::cbor {

// GCC names the type std::float16_t; clang (which builds the fuzz targets) offers the same type
// only under its C name.
#if defined(__STDCPP_FLOAT16_T__)
using half = std::float16_t;
#else
using half = _Float16;
#endif

inline constexpr double max_half = 65504.0;

inline double half_to_double(std::uint16_t bits) { return static_cast<double>(std::bit_cast<half>(bits)); }

// The bits of `v` when half precision holds it exactly (infinities included, NaN never). A finite
// value beyond the half range has no conversion at all, so it is turned away before the cast.
inline std::optional<std::uint16_t> exact_half(double v) {
  if (std::isnan(v) || (std::isfinite(v) && std::fabs(v) > max_half)) return std::nullopt;
  const auto h = static_cast<half>(v);
  if (static_cast<double>(h) != v) return std::nullopt;
  return std::bit_cast<std::uint16_t>(h);
}

}  // namespace ovra::cbor
