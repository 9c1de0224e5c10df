// JSON text into values: nesting bounded by max_depth, the last of duplicate keys kept, errors with
// their line and column.
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::json {

std::expected<Value, Error> parse(std::string_view text);

// As parse, and also lists the keys met more than once in an object, as dotted paths.
std::expected<Value, Error> parse(std::string_view text, std::vector<std::string>& duplicates);

// The nesting depth of a value (a scalar has depth 0), computed without recursion.
std::size_t depth_of(const Value& value);

// Reads a T from JSON text; a key that the record defines and the text repeats is
// "duplicate field `{}`".
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  std::vector<std::string> duplicates;
  auto value = parse(text, duplicates);
  if (!value) return std::unexpected(std::move(value.error()));
  Reader r;
  r.set_duplicates(&duplicates);
  try {
    return Codec<T>::read(*value, r);
  } catch (Error& e) {
    return std::unexpected(std::move(e));
  }
}

}  // namespace ovra::json
