// The JSON reader's error: one message in the reader's wording, plus the position in the text when
// the value came from JSON text.
#pragma once

#include "ovra/cpp_only.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra::json {

using Value = nlohmann::json;

// Deepest nesting a value read from JSON text or converted from a database value may have. Every
// recursive walk over values (reading, writing, comparing) stays below it.
inline constexpr int max_depth = 128;

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "invalid type: {found}, expected {expected}"
  static Error invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: {found}, expected {expected}"
  static Error invalid_value(std::string_view found, std::string_view expected);
  // "invalid length {length}, expected {expected}"
  static Error invalid_length(std::size_t length, std::string_view expected);
  static Error missing_field(std::string_view field);
  static Error duplicate_field(std::string_view field);
  static Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
  static Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

  // The message, followed by " at line {} column {}" when the error has a position.
  std::string message() const;
  // The message alone.
  const std::string& text() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  void set_position(std::size_t line, std::size_t column) { position_ = {line, column}; }
  bool has_position() const noexcept { return position_.has_value(); }

 private:
  struct Position {
    std::size_t line, column;
  };
  std::string message_;
  std::optional<Position> position_;
};

// How the reader's messages name a value that was found: null, boolean `true`, integer `-1`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe(const Value& value);
// The same without the value itself (for credentials): null, boolean, integer, floating point,
// string, sequence, map.
std::string describe_kind(const Value& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; the expectation of the unknown-key messages.
std::string one_of(std::span<const std::string_view> names);

}  // namespace ovra::json
