// Reading parameter lists and binding arguments of semantic aliases.
#include "common/semantic_kb/alias.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ovra::semantic_kb {

std::expected<std::vector<AliasParam>, json::StrictError> parse_alias_params(const json::Value& value) {
  return json::strict_from_value<std::vector<AliasParam>>(value);
}

namespace {

// Whole doubles within the 64-bit ranges print as integers: 1.0 and 1e3 are 1 and 1000, -0 is 0.
std::optional<std::string> whole_number_text(double v) {
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0)
    return std::to_string(static_cast<std::int64_t>(v));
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

namespace {

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A number token as json::parse reads it (a signed or unsigned 64-bit integer when it has no
// fraction or exponent and fits, else a double read by strtod) and json::Value then writes it; none
// for a number beyond the doubles, which json::parse refuses.
std::optional<std::string> number_as_value(std::string_view token) {
  const bool integral = token.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    const char* end = token.data() + token.size();
    if (token.front() == '-') {
      std::int64_t v = 0;
      if (auto r = std::from_chars(token.data(), end, v); r.ec == std::errc() && r.ptr == end)
        return json::Value(v).dump();
    } else {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(token.data(), end, v); r.ec == std::errc() && r.ptr == end)
        return json::Value(v).dump();
    }
  }
  const std::string copy(token);
  const double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return json::Value(v).dump();
}

}  // namespace

std::optional<std::string> row_json_through_values(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t copied = 0, depth = 0, i = 0;
  const std::size_t n = json.size();
  while (i < n) {
    const char c = json[i];
    if (c == '"') {
      for (++i; i < n && json[i] != '"'; ++i)
        if (json[i] == '\\') ++i;
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > static_cast<std::size_t>(json::max_depth)) return std::nullopt;
      ++i;
    } else if (c == ']' || c == '}') {
      --depth;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i < n && is_number_char(json[i])) ++i;
      out.append(json, copied, start - copied);
      auto number = number_as_value(json.substr(start, i - start));
      if (!number) return std::nullopt;
      out += *number;
      copied = i;
    } else {
      ++i;
    }
  }
  out.append(json, copied, std::string_view::npos);
  return out;
}

}  // namespace ovra::semantic_kb
