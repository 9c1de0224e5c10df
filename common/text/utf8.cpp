// UTF-8 by the standard's well-formed byte sequences (no overlongs, surrogates or values past
// U+10FFFF); replacement follows the maximal-subpart practice.
#include "common/text/utf8.hpp"

#include <cstdlib>
#include <format>

namespace ovra::text {
namespace {

// Length of the valid sequence at `i`, or the length of its maximal invalid subpart as a negative
// number (-(n) with n >= 1), or 0 when the input ends inside an otherwise valid prefix.
long sequence_at(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return -static_cast<long>(k);
  }
  return static_cast<long>(need + 1);
}

}  // namespace

std::string FromUtf8Error::message() const {
  if (error_len) return std::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return std::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Fault> find_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    long n = sequence_at(s, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    return Utf8Fault{i, static_cast<std::size_t>(-n)};
  }
  return std::nullopt;
}

std::expected<std::string, FromUtf8Error> from_utf8(std::string bytes) {
  auto fault = find_invalid_utf8(bytes);
  if (!fault) return bytes;
  FromUtf8Error e{fault->at, std::nullopt};
  if (fault->length) e.error_len = fault->length;
  return std::unexpected(e);
}

std::optional<CodePoint> decode_utf8_at(std::string_view s, std::size_t at) noexcept {
  long n = sequence_at(s, at);
  if (n <= 0) return std::nullopt;
  auto lead = static_cast<unsigned char>(s[at]);
  char32_t value = n == 1 ? lead : lead & (0x7F >> n);
  for (long k = 1; k < n; ++k) value = (value << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  return CodePoint{value, static_cast<std::size_t>(n)};
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (!value || find_invalid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    long n = sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? s.size() - i : static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string cut_utf8(std::string_view text, std::size_t length) {
  if (text.size() <= length) return std::string(text);
  std::size_t cut = length;
  // A byte of the form 10xxxxxx continues a character that started before it.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace ovra::text
