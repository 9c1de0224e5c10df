// A CBOR writer appending to one growing buffer: shortest integer heads, definite lengths only,
// floats in the shortest width that holds them exactly. It refuses what its reader would refuse:
// containers nested deeper than the reader's budget and text that is not UTF-8.
#pragma once

#include "common/cbor/error.hpp"
#include "common/cbor/reader.hpp"
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace ovra::cbor {

class Writer {
 public:
  // `open` is the number of containers already open around what is written (0 for a document).
  explicit Writer(std::vector<std::uint8_t>& out, int open = 0) : out_(out), open_(open) {}

  void null() { out_.push_back(0xf6); }
  void boolean(bool b) { out_.push_back(b ? 0xf5 : 0xf4); }
  void unsigned_integer(std::uint64_t v) { head(Major::Unsigned, v); }
  void integer(std::int64_t v);
  // Half, single or double precision, the shortest that holds the value exactly; infinities and
  // NaN in half precision.
  void float64(double v);
  // Half precision when that holds the value exactly, else single.
  void float32(float v);
  void text(std::string_view s);

  // A container of `n` entries (key-value pairs for a map); close it with end() after its entries.
  void begin_array(std::uint64_t n) { open(Major::Array, n); }
  void begin_map(std::uint64_t n) { open(Major::Map, n); }
  void end() { --open_; }

  std::vector<std::uint8_t>& buffer() noexcept { return out_; }

 private:
  void head(Major m, std::uint64_t arg);
  void open(Major m, std::uint64_t n);
  std::vector<std::uint8_t>& out_;
  int open_;
};

}  // namespace ovra::cbor
