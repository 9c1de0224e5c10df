// The pipeline enums as SQL values: an argument read by its value's OID to the label the catalogue
// holds for it (never by the OID's order), and a value built from its label in the enum type of
// schema ovra. Failures are internal errors (XX000), as for any broken invariant.
#pragma once

#include "pipeline_common/enums.hpp"

#include "pg/guard.hpp"

#include <format>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ovra::pg {

// The catalogue's label of an enum value.
std::string enum_label(Datum value);

// The value of `label` in the enum type ovra.<type>; the type is looked up by its folded name, as
// the install script created it unquoted.
Datum enum_value(std::string_view type, std::string_view label);

// Argument `n` of a function that may be called with NULL there ("argument {n} must not be null");
// a label that no variant has means the SQL type changed behind the library ("invalid enum value").
template <LabelledEnum E>
E enum_arg(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) throw std::runtime_error(std::format("argument {} must not be null", n));
  const std::string label = enum_label(PG_GETARG_DATUM(n));
  auto value = parse_label<E>(label);
  if (!value) throw std::runtime_error(std::format("invalid enum value: {}", label));
  return *value;
}

template <LabelledEnum E>
Datum enum_datum(E value) {
  return enum_value(EnumLabels<E>::type, to_string(value));
}

}  // namespace ovra::pg
