// The CBOR writer.
#include "common/cbor/writer.hpp"

#include "common/cbor/half.hpp"
#include "common/text/utf8.hpp"

#include <bit>
#include <cmath>
#include <optional>

namespace ovra::cbor {

void Writer::head(Major m, std::uint64_t arg) {
  const auto major = static_cast<std::uint8_t>(static_cast<std::uint8_t>(m) << 5);
  auto put = [&](std::uint8_t info, int bytes) {
    out_.push_back(major | info);
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
  };
  if (arg < 24)
    out_.push_back(static_cast<std::uint8_t>(major | arg));
  else if (arg <= 0xff)
    put(24, 1);
  else if (arg <= 0xffff)
    put(25, 2);
  else if (arg <= 0xffffffff)
    put(26, 4);
  else
    put(27, 8);
}

void Writer::open(Major m, std::uint64_t n) {
  // The reader takes one level of its budget per container and fails when the budget runs out.
  if (open_ + 1 >= nesting_budget)
    throw Error("the value nests deeper than " + std::to_string(nesting_budget - 1) +
                " levels of arrays and maps and could not be read back");
  ++open_;
  head(m, n);
}

void Writer::integer(std::int64_t v) {
  if (v >= 0)
    head(Major::Unsigned, static_cast<std::uint64_t>(v));
  else
    head(Major::Negative, static_cast<std::uint64_t>(-(v + 1)));
}

void Writer::float64(double v) {
  if (!std::isfinite(v)) return float32(static_cast<float>(v));
  if (static_cast<double>(static_cast<float>(v)) == v) return float32(static_cast<float>(v));
  out_.push_back(0xfb);
  const auto b = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
}

void Writer::float32(float v) {
  // Every NaN is written as the one quiet NaN of half precision.
  const std::optional<std::uint16_t> half = std::isnan(v) ? std::uint16_t{0x7e00} : exact_half(v);
  if (half) {
    out_.push_back(0xf9);
    out_.push_back(static_cast<std::uint8_t>(*half >> 8));
    out_.push_back(static_cast<std::uint8_t>(*half));
    return;
  }
  out_.push_back(0xfa);
  const auto b = std::bit_cast<std::uint32_t>(v);
  for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
}

void Writer::text(std::string_view s) {
  if (text::find_invalid_utf8(s)) throw Error("text that is not valid UTF-8 cannot be stored");
  head(Major::Text, s.size());
  // As bytes: from chars the copy goes element by element, for a long text the most of its cost.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  out_.insert(out_.end(), bytes, bytes + s.size());
}

}  // namespace ovra::cbor
