// Building CBOR bytes by hand in tests: hex for heads, tx() for text strings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cbor_bytes {

using Bytes = std::vector<std::uint8_t>;

// Pairs up lowercase hex digits and skips all other characters, so "a1 61" gives the bytes a1 and
// 61. Uppercase letters are skipped as well, and a single digit left at the end is dropped.
inline Bytes hex(std::string_view s) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is waiting.
  int nibble = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// A definite text string (major 3) or byte string (major 2) of fewer than 256 bytes.
inline Bytes str(std::string_view s, std::uint8_t major = 3) {
  Bytes out;
  // The major type fills the top three bits: 3 << 5 is 0x60 and 2 << 5 is 0x40.
  const auto m = static_cast<std::uint8_t>(major << 5);
  // Lengths below 24 fit into the head itself, so "abc" becomes 63 61 62 63.
  if (s.size() < 24) {
    out.push_back(static_cast<std::uint8_t>(m | s.size()));
  } else {
    // The value 24 in the low bits announces one length byte. A text of 30 bytes starts with 78
    // 1e.
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(s.size()));
  }
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
inline Bytes tx(std::string_view s) { return str(s, 3); }
inline Bytes by(std::string_view s) { return str(s, 2); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A count of zero or less gives no bytes.
inline Bytes repeat(const Bytes& b, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline std::string to_hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

}  // namespace cbor_bytes
