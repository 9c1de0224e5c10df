// Unicode helpers of the tokenizer: UTF-8 walking, character classes, case mapping, normal forms and
// grapheme clusters.
#pragma once

#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model::tokenizer::text {

// The code point starting at s[i] and its length in bytes; the input is valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept;
void append_utf8(std::string& out, char32_t c);
std::size_t utf8_length(char32_t c) noexcept;
bool valid_utf8(std::string_view s) noexcept;
// Every maximal invalid subsequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

bool is_whitespace(char32_t c) noexcept;   // White_Space
bool is_alphanumeric(char32_t c) noexcept; // Alphabetic or a number
bool is_numeric(char32_t c) noexcept;      // Nd, Nl, No
// The reference library's classes (see text.cpp): P*, C* without Cn, Mn, and any mark.
bool is_punctuation(char32_t c) noexcept;
bool is_other(char32_t c) noexcept;
bool is_mark_nonspacing(char32_t c) noexcept;
bool is_mark(char32_t c) noexcept;
// What \w matches: alphabetic, marks, decimal digits, connectors, joiners (current Unicode).
bool is_word_char(char32_t c) noexcept;

// The full lower-case mapping of each character on its own (root locale, no context).
std::string lowercase(std::string_view s);

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view s, Form form);

// Byte offsets where extended grapheme clusters begin, plus s.size().
std::vector<std::size_t> grapheme_bounds(std::string_view s);

}  // namespace ovra::model::tokenizer::text
