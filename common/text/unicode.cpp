// Unicode white-space trimming and UTF-8 repair.
#include "common/text/unicode.hpp"

#include "common/text/utf8.hpp"

#include <cstdint>

namespace ovra::text {

namespace {

// The range that starts at U+2000 stops at U+200A, so the zero-width space U+200B is not trimmed.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// The result is a view into the caller's bytes, so it must not outlive them. Text that is all
// white space gives an empty view.
std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto cp = decode_utf8_at(text, begin);
    if (!cp || !is_white_space(cp->value)) break;
    begin += cp->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Goes back over at most three continuation bytes, as a UTF-8 character has no more than four
    // bytes, and never into the part already trimmed.
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    auto cp = decode_utf8_at(text, start);
    // The character must reach exactly to end. For a space followed by a stray 0x80, the space
    // decodes with length 1 but the span is 2, so both bytes stay.
    if (!cp || cp->length != end - start || !is_white_space(cp->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) noexcept { return !find_invalid_utf8(text); }

std::string to_valid_utf8(std::string_view text) { return utf8_lossy(text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace ovra::text
