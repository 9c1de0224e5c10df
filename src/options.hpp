// Strict reading of the options of SQL functions and pipeline steps into OVRAError: a reading
// failure is JsonError, unknown or dropped keys are InvalidParameters.
#pragma once

#include "error.hpp"
#include "common/json/strict.hpp"
#include "common/json/text.hpp"

#include <expected>

namespace ovra {

inline OVRAError to_ovra_error(json::StrictError e) {
  if (e.is_json_error()) return e.json_error();
  return error::InvalidParameters{e.message()};
}

template <class T>
std::expected<T, OVRAError> strict_from_value(const json::Value& value,
                                              const std::vector<std::string>* duplicates = nullptr) {
  return json::strict_from_value<T>(value, duplicates).transform_error(to_ovra_error);
}

template <class T>
std::expected<T, OVRAError> strict_from_value_or_default(const json::Value& value,
                                                         const std::vector<std::string>* duplicates = nullptr) {
  return json::strict_from_value_or_default<T>(value, duplicates).transform_error(to_ovra_error);
}

// Reads a T strictly from JSON text (a `json` argument keeps the text as given), where a key that
// the record defines and the text repeats is "duplicate field `{}`".
template <class T>
std::expected<T, OVRAError> strict_from_json_text(std::string_view text) {
  std::vector<std::string> duplicates;
  auto value = json::parse(text, duplicates);
  if (!value) return std::unexpected(OVRAError(std::move(value.error())));
  return json::strict_from_value<T>(*value, &duplicates).transform_error(to_ovra_error);
}

}  // namespace ovra
