// JSON text into values: nesting bounded by max_depth, the last of duplicate keys kept, errors with
// their line and column.
#pragma once

#include "json/record.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <string_view>

namespace ovra::json {

std::expected<Value, Error> parse(std::string_view text);

// The nesting depth of a value (a scalar has depth 0), computed without recursion.
std::size_t depth_of(const Value& value);

template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_value<T>(*value);
}

}  // namespace ovra::json
