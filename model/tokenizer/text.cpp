// Character classes come from ICU's properties, normal forms and graphemes from utf8proc.
#include "model/tokenizer/text.hpp"

#include "common/text/utf8.hpp"

#include <cstdlib>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <utf8proc.h>

namespace ovra::model::tokenizer::text {

// The lead byte alone decides the length, and the following bytes are read without a bounds check,
// so `i` must be at the start of a character in valid UTF-8. For C3 A9: (3 << 6) | 0x29 = 233,
// U+00E9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
  }
  if (b < 0xF0) {
    len = 3;
    return ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  }
  len = 4;
  return ((b & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
}

// The limits are the same as in append_utf8, so this is the number of bytes that function writes.
std::size_t utf8_length(char32_t c) noexcept { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Six bits go into each continuation byte and the rest into the lead byte. U+20AC gives E2 (top
// bits 2), 82 (middle bits 2) and AC (low bits 0x2C).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// find_invalid_utf8 reports a place only if something is invalid, hence the negation. decode_at
// relies on this check having been made on input from outside.
bool valid_utf8(std::string_view s) noexcept { return !ovra::text::find_invalid_utf8(s); }

std::string from_utf8_lossy(std::string_view bytes) { return ovra::text::utf8_lossy(bytes); }

// ASCII is answered without calling ICU: the blank, and tab to carriage return (0x09 to 0x0D).
bool is_whitespace(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) noexcept {
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. The neighbours
  // stay out, as '@' becomes 0x60 and '[' becomes 0x7B, just outside 'a' to 'z'.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_isUAlphabetic(static_cast<UChar32>(c)) || is_numeric(c);
}

// The reference library classifies for its BERT steps and its Punctuation pre-tokenizer with the
// general categories of Unicode 8.0, and strips combining marks by those of Unicode 9.0: characters
// assigned later belong to none of these classes there, and a few that changed category keep their
// old one. Token ids depend on it, so these classes follow the same tables.
namespace {
// Compares the major version in which ICU says the character appeared. A code point with no age
// yields version 0 and passes, so callers must exclude unassigned ones by category if that
// matters.
bool assigned_by(char32_t c, std::uint8_t major) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] <= major;
}
}  // namespace

// In ASCII the symbols $ + < = > ^ ` | ~ are not punctuation here, since their general categories
// are S* and not P*.
bool is_punctuation(char32_t c) noexcept {
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x23) || (c >= 0x25 && c <= 0x2A) || (c >= 0x2C && c <= 0x2F) || c == 0x3A || c == 0x3B ||
           c == 0x3F || c == 0x40 || (c >= 0x5B && c <= 0x5D) || c == 0x5F || c == 0x7B || c == 0x7D;
  // Has to come before the category test, because ICU's present data puts these characters in
  // another category and would answer false.
  if (c == 0x166D || c == 0x111C9) return true;  // Po in Unicode 8.0
  auto t = u_charType(static_cast<UChar32>(c));
  return (t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION || t == U_END_PUNCTUATION ||
          t == U_CONNECTOR_PUNCTUATION || t == U_OTHER_PUNCTUATION || t == U_INITIAL_PUNCTUATION ||
          t == U_FINAL_PUNCTUATION) &&
         assigned_by(c, 8);
}

// Tab and line breaks are control characters and count here as well, so a caller that wants to
// keep them as whitespace has to test for that first.
bool is_other(char32_t c) noexcept {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  auto t = u_charType(static_cast<UChar32>(c));
  return (t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR || t == U_SURROGATE) && assigned_by(c, 8);
}

// No combining mark lies below U+0300, so the common scripts are done without a lookup. The two
// exception lists must stay ahead of the ICU test, which would give today's answer for them.
bool is_mark_nonspacing(char32_t c) noexcept {
  if (c < 0x300) return false;
  if (c == 0x1734 || c == 0x1171E) return true;  // Mn in Unicode 8.0
  if (c == 0x1885 || c == 0x1886 || c == 0xA9BD || c == 0x111C9) return false;  // not Mn then
  return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK && assigned_by(c, 8);
}

namespace {
// Marks by ICU's present data, without a version limit. is_word_char uses it as it is; is_mark
// narrows it to Unicode 9.0.
bool is_mark_now(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}
}  // namespace

bool is_mark(char32_t c) noexcept {
  if (c < 0x300) return false;
  if (c == 0x1CF2 || c == 0x1CF3) return true;  // Mc in Unicode 9.0
  if (c == 0x111C9) return false;                // Po in Unicode 9.0
  return is_mark_now(c) && assigned_by(c, 9);
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
  auto t = u_charType(static_cast<UChar32>(c));
  // The two last code points are the zero-width non-joiner and joiner. No version limit applies
  // here, unlike in the classes above.
  return u_isUAlphabetic(static_cast<UChar32>(c)) || is_mark_now(c) || t == U_DECIMAL_DIGIT_NUMBER ||
         t == U_CONNECTOR_PUNCTUATION || c == 0x200C || c == 0x200D;
}

std::string lowercase(std::string_view s) {
  std::string out;
  // Only a first guess, as the result can be longer than the input: U+0130 takes two bytes and
  // becomes "i" plus U+0307, three bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    // Each character alone, so that no context (a final sigma) changes the mapping.
    UChar src[2];
    int32_t n = 0;
    // ICU works in UTF-16, so a character above U+FFFF takes both units of `src`: U+10400 is D801
    // DC00.
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t m = u_strToLower(dst, 8, src, n, "", &status);
    // If ICU fails or the result would not fit, the character is kept as it was; text is not lost
    // for want of a mapping.
    if (U_FAILURE(status) || m > 8) {
      append_utf8(out, c);
      continue;
    }
    for (int32_t k = 0; k < m;) {
      UChar32 d;
      // Joins surrogate pairs again, since encoding the halves one by one would give invalid
      // UTF-8.
      U16_NEXT(dst, k, m, d);
      append_utf8(out, static_cast<char32_t>(d));
    }
  }
  return out;
}

namespace {
// Normalizes one run with utf8proc. Composing and decomposing are alternatives, and COMPAT added
// to either gives the K forms.
std::string normalize_run(std::string_view s, Form form) {
  int options = UTF8PROC_STABLE;
  switch (form) {
    case Form::NFC: options |= UTF8PROC_COMPOSE; break;
    case Form::NFD: options |= UTF8PROC_DECOMPOSE; break;
    case Form::NFKC: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case Form::NFKD: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &dst, static_cast<utf8proc_option_t>(options));
  // A negative count is an error code and not a length, so it must be caught before it is cast to
  // a size.
  if (n < 0) throw std::runtime_error(std::string("Unicode normalization failed: ") + utf8proc_errmsg(n));
  std::string out(reinterpret_cast<const char*>(dst), static_cast<std::size_t>(n));
  // utf8proc_map allocates the result with malloc and leaves it to the caller, so it is copied and
  // then released with free.
  std::free(dst);
  return out;
}

constexpr std::uint8_t normalization_tables_major = 9;
}  // namespace

std::string normalize(std::string_view s, Form form) {
  // Pure ASCII is the same in all four forms, so it is returned without a pass through utf8proc.
  bool ascii = true;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(s);
  // The reference library's normal forms know the characters of Unicode 9.0 only: a later character
  // is to them an unassigned starter that neither decomposes, composes nor reorders.
  // Such a character splits the text, and the runs between are normalized on their own.
  std::string out;
  // Start of the run not yet normalized; s[run, i) holds the characters seen since the last split.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    if (c >= 0x80 && !assigned_by(c, normalization_tables_major)) {
      // The run before the split is written first, then the character itself unchanged. A
      // combining mark after it opens a new run, so it cannot compose with a letter before the
      // split.
      out += normalize_run(s.substr(run, i - run), form);
      out.append(s.substr(i, len));
      run = i + len;
    }
    i += len;
  }
  // The last run, which is the whole text if nothing split it.
  out += normalize_run(s.substr(run), form);
  return out;
}

// For "e", U+0301, "x" the result is 0, 3, 4: the mark stays with its letter. Cluster k is the
// bytes from out[k] to out[k + 1], and an empty text gives the single offset 0.
std::vector<std::size_t> grapheme_bounds(std::string_view s) {
  std::vector<std::size_t> out;
  // Carried from one call to the next, because some breaks depend on more than two characters, as
  // with pairs of regional indicators that form flags.
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    if (i == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                   static_cast<utf8proc_int32_t>(c), &state))
      out.push_back(i);
    prev = c;
    i += len;
  }
  out.push_back(s.size());
  return out;
}

}  // namespace ovra::model::tokenizer::text
