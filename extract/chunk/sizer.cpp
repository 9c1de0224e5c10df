// The two size measures.
#include "extract/chunk/sizer.hpp"

namespace ovra::extract {

std::uint64_t WordSizer::size(std::string_view text) const noexcept {
  std::uint64_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool sep = is_separator(c);
    // Adds one only at a word's first byte: "a  b" gives 2, separators alone give 0.
    words += !sep && !in_word;
    in_word = !sep;
  }
  return words;
}

std::uint64_t CharSizer::size(std::string_view text) const noexcept {
  std::uint64_t chars = 0;
  // "é" is C3 A9: C3 counts, A9 masks to 0x80 and does not.
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

}  // namespace ovra::extract
