// Statement slices.
#include "tools/statement_text.hpp"

#include "common/text/unicode.hpp"

#include <algorithm>

namespace ovra::tools {

namespace {

// Cuts one statement out of a larger text by clamping the offsets, checking that both ends fall
// between UTF-8 characters, and trimming the slice. A continuation byte has the bits 10xxxxxx, so
// it is no boundary.
bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

std::string trimmed_statement_text(std::string_view text, std::int32_t start, std::int32_t length) {
  const std::size_t size = text.size();
  const std::size_t from = start < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(start), size);
  // With size 10, start 8 and length 5, to is 10, not 13.
  const std::size_t to = length <= 0 ? size : std::min<std::size_t>(from + static_cast<std::size_t>(length), size);
  std::string_view statement = on_boundary(text, from) && on_boundary(text, to) ? text.substr(from, to - from) : text;
  statement = text::trim_unicode(statement);
  if (statement.ends_with(';')) statement.remove_suffix(1);
  return std::string(text::trim_unicode(statement));
}

}  // namespace ovra::tools
