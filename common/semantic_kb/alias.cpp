// Reading parameter lists and binding arguments of semantic aliases.
#include "common/semantic_kb/alias.hpp"

#include <charconv>
#include <cmath>

namespace ovra::semantic_kb {

std::expected<std::vector<AliasParam>, json::StrictError> parse_alias_params(const json::Value& value) {
  return json::strict_from_value<std::vector<AliasParam>>(value);
}

namespace {

// Whole doubles within the 64-bit ranges print as integers: 1.0 and 1e3 are 1 and 1000, -0 is 0.
std::optional<std::string> whole_number_text(double v) {
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return std::to_string(static_cast<std::int64_t>(v));
  if (v >= 0 && v < 18446744073709551616.0) return std::to_string(static_cast<std::uint64_t>(v));
  return std::nullopt;
}

std::string number_text(const json::Value& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  const double v = value.get<double>();
  if (auto whole = whole_number_text(v)) return *whole;
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

BoundValue bind_json_value(const json::Value& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return {BoundValue::Kind::boolean, value.get<bool>(), {}};
  if (value.is_string()) return {BoundValue::Kind::text, false, value.get<std::string>()};
  if (value.is_number()) return {BoundValue::Kind::text, false, number_text(value)};
  // nlohmann's objects are ordered maps of std::string: their keys come out in byte order.
  return {BoundValue::Kind::text, false, value.dump(-1, ' ', false, json::Value::error_handler_t::replace)};
}

}  // namespace ovra::semantic_kb
