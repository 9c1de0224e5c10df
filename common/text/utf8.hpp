// UTF-8 validation and decoding of bytes.
#pragma once

#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::text {

// Bytes that are not UTF-8: where the valid prefix ends and how long the bad sequence is (none when
// the input ends inside a sequence).
struct FromUtf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}"
  std::string message() const;
};

// The index where the first invalid sequence starts, its length (0 when truncated at the end), or
// none when all of `bytes` is valid UTF-8.
struct Utf8Fault {
  std::size_t at;
  std::size_t length;
};
std::optional<Utf8Fault> find_invalid_utf8(std::string_view bytes);

std::expected<std::string, FromUtf8Error> from_utf8(std::string bytes);

// The well-formed sequence at `bytes[at]`: its code point and length; none when the bytes there are
// not one (ill-formed, or cut off by the end).
struct CodePoint {
  char32_t value;
  std::size_t length;
};
std::optional<CodePoint> decode_utf8_at(std::string_view bytes, std::size_t at) noexcept;

// Decodes UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// At most `length` bytes, cut at a UTF-8 character boundary and followed by "..." when cut.
std::string cut_utf8(std::string_view text, std::size_t length);

// The environment variable `name`; none when it is unset or not valid UTF-8 (such a value counts
// as absent wherever the system reads one).
std::optional<std::string> env_utf8(const char* name);

}  // namespace ovra::text
