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

// How an options argument that is the empty object is read: as any other, or as T's defaults
// without reading (for records whose defaults the reader itself would refuse).
enum class EmptyOptions { Read, Default };

// The one reader of the options argument of a SQL function (a `json` argument, whose text is kept
// as given): T read strictly from the text, where a key that the record defines and the text
// repeats is "duplicate field `{}`" rather than silently the last one.
template <class T, EmptyOptions empty = EmptyOptions::Read>
std::expected<T, OVRAError> strict_from_json_text(std::string_view text) {
  std::vector<std::string> duplicates;
  auto value = json::parse(text, duplicates);
  if (!value) return std::unexpected(OVRAError(std::move(value.error())));
  if constexpr (empty == EmptyOptions::Default)
    return strict_from_value_or_default<T>(*value, &duplicates);
  else
    return strict_from_value<T>(*value, &duplicates);
}

}  // namespace ovra
