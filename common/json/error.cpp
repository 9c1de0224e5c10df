// Messages of the JSON reader.
#include "common/json/error.hpp"
#include "common/json/write.hpp"

#include <format>

namespace ovra::json {

// Composes the JSON reader's error texts. The static factories only format: the found value
// arrives already in words, which Reader::found takes from describe or, while values are hidden,
// from describe_kind. The two factories for unknown names pass their accepted names to one_of. An
// error starts without a position, and message() appends one once set_position has been called.
Error Error::invalid_type(std::string_view found, std::string_view expected) {
  return Error(std::format("invalid type: {}, expected {}", found, expected));
}

Error Error::invalid_value(std::string_view found, std::string_view expected) {
  return Error(std::format("invalid value: {}, expected {}", found, expected));
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  return Error(std::format("invalid length {}, expected {}", length, expected));
}

Error Error::missing_field(std::string_view field) { return Error(std::format("missing field `{}`", field)); }

Error Error::duplicate_field(std::string_view field) { return Error(std::format("duplicate field `{}`", field)); }

Error Error::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // one_of has no wording for an empty list and would return a bare "one of ", so that case is
  // answered here.
  if (expected.empty()) return Error(std::format("unknown field `{}`, there are no fields", field));
  return Error(std::format("unknown field `{}`, expected {}", field, one_of(expected)));
}

Error Error::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error(std::format("unknown variant `{}`, there are no variants", variant));
  return Error(std::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}

std::string Error::message() const {
  if (!position_) return message_;
  return std::format("{} at line {} column {}", message_, position_->line, position_->column);
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return std::format("`{}`", names[0]);
  if (names.size() == 2) return std::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += std::format("`{}`", names[i]);
  }
  return out;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::format("boolean `{}`", value.get<bool>());
    // The parser stores 7 as unsigned and -1 as signed, so both types are needed to cover the
    // integers.
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return std::format("integer `{}`", value.dump());
    case Value::value_t::number_float:
      return std::format("floating point `{}`", value.dump());
    case Value::value_t::string:
      return std::format("string {}", compact(value));
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    // Binary and discarded values end here; JSON text has no form for either.
    default:
      return "unexpected value";
  }
}

std::string describe_kind(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    case Value::value_t::number_float:
      return "floating point";
    case Value::value_t::string:
      return "string";
    // Null, arrays and objects go to describe, which prints none of their content. A type whose
    // description there includes its value needs its own case above, or hidden values would appear
    // in messages.
    default:
      return describe(value);
  }
}

}  // namespace ovra::json
