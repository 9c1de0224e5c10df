// Strict reading of option records: a key that the record does not define, or that it would lose
// when written back, is refused and named by its dotted path ("chunk_config.x", "tools.0.extra").
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"

#include <algorithm>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace ovra::json {

// Why a strict read failed: the reader's error, or the unknown or dropped keys (never both).
class StrictError {
 public:
  StrictError(Error e) : what_(std::move(e)) {}
  explicit StrictError(std::vector<std::string> paths) : what_(std::move(paths)) {}

  bool is_json_error() const noexcept { return std::holds_alternative<Error>(what_); }
  const Error& json_error() const { return std::get<Error>(what_); }
  const std::vector<std::string>& unknown_paths() const { return std::get<std::vector<std::string>>(what_); }

  // The reader's message, or "unknown field(s) in JSON config: " and the paths joined by ", ".
  std::string message() const;

 private:
  std::variant<Error, std::vector<std::string>> what_;
};

// The keys (as dotted paths) that `input` has and `written` lacks, depth first in key order. Keys
// whose input value is null are passed over; an input array against a written object and an input
// object against a written array are not compared.
std::vector<std::string> collect_dropped_keys(const Value& input, const Value& written);

// The text form of a path: its steps joined by ".", with no escaping.
std::string format_dotted_path(const std::vector<std::string>& path);

// Reads a T, reporting unknown keys first and, when there are none, the keys that writing the
// record back would drop. The key of an enum given as {"variant": null} is not a dropped key.
// `duplicates`, the repeated keys that json::parse listed, makes a repeated key that the record
// defines "duplicate field `{}`".
template <class T>
std::expected<T, StrictError> strict_from_value(const Value& value,
                                                const std::vector<std::string>* duplicates = nullptr) {
  std::vector<std::string> unknown, tagged;
  Reader r(&unknown, &tagged);
  r.set_duplicates(duplicates);
  try {
    T out = Codec<T>::read(value, r);
    if (!unknown.empty()) return std::unexpected(StrictError(std::move(unknown)));
    Value written;
    Codec<T>::write(out, written);
    auto dropped = collect_dropped_keys(value, written);
    std::erase_if(dropped,
                  [&](const std::string& path) { return std::ranges::find(tagged, path) != tagged.end(); });
    if (!dropped.empty()) return std::unexpected(StrictError(std::move(dropped)));
    return out;
  } catch (Error& e) {
    return std::unexpected(StrictError(std::move(e)));
  }
}

// As strict_from_value, but the empty object gives T's default without reading.
template <class T>
std::expected<T, StrictError> strict_from_value_or_default(const Value& value,
                                                           const std::vector<std::string>* duplicates = nullptr) {
  if (value.is_object() && value.empty()) return T{};
  return strict_from_value<T>(value, duplicates);
}

}  // namespace ovra::json
