// Text out of bytes of unknown encoding.
#pragma once

#include "common/error/any_error.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <string>

namespace ovra::text {

// Decodes `bytes` into UTF-8 text: a byte-order mark (EF BB BF, FF FE, FE FF) decides the encoding
// and is removed; otherwise valid UTF-8 stays as it is, and anything else is decoded in the
// encoding a detector guesses. Malformed sequences become U+FFFD. Fails only when the text would
// hold U+0000, which no text value of the server can (UTF-16 without a mark, read as a one-byte
// encoding, gives it).
std::expected<std::string, AnyError> detect_and_convert_to_utf8(std::string bytes);

// The detector's guess for `bytes` as an iconv encoding name ("UTF-8", "WINDOWS-1252", ...).
std::string guess_encoding(const std::string& bytes);

// Decodes `bytes` from `encoding` with malformed or unmappable sequences replaced by U+FFFD.
std::string decode_lossy(const std::string& bytes, const std::string& encoding);

}  // namespace ovra::text
