// The server-free half of semantic aliases: a declared parameter and the strict reader of the JSON
// list users give, and how one JSON argument is bound to a positional parameter of the alias query.
#pragma once

#include "common/json/record.hpp"
#include "common/json/strict.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ovra::semantic_kb {

// One declared parameter. Nothing checks `param_type` or `enum_values`: they describe the alias to
// the people and agents that call it.
struct AliasParam {
  std::string name;
  std::string param_type;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> enum_values;

  bool operator==(const AliasParam&) const = default;

  static auto json_record() {
    return json::record("AliasParam", json::required("name", &AliasParam::name),
                        json::required("param_type", &AliasParam::param_type),
                        json::field("description", &AliasParam::description),
                        json::field("enum_values", &AliasParam::enum_values));
  }
};

// A JSON array of parameter objects (or of four-value arrays in field order), read strictly: the
// reader's error first, then every key outside the four by its path ("0.type"). An empty array
// gives an empty list, which stands for "no parameters".
std::expected<std::vector<AliasParam>, json::StrictError> parse_alias_params(const json::Value& value);

// A JSON argument as a positional parameter: null as SQL NULL, a boolean as boolean, anything else
// as text that the query casts where it needs another type.
struct BoundValue {
  enum class Kind { null, boolean, text };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;

  bool operator==(const BoundValue&) const = default;
};

// Numbers: a whole number within 64 bits as plain digits, any other as the shortest text that reads
// back as the same double; strings as they are; arrays and objects as compact JSON with their keys
// in ascending byte order.
BoundValue bind_json_value(const json::Value& value);

// The JSON text of a result row (valid JSON, as the server writes it) with every number written as
// the system's JSON value writes it once read (a 64-bit integer, or else a double in its shortest
// form: 10.50 as 10.5, a numeric of 30 digits as 1.2345678901234568e+29) and everything else as it
// is. The server reads this text to the same JSONB as the text of the value json::parse gives,
// without that value being built. None where json::parse refuses the text: nesting deeper than
// json::max_depth, or a number beyond the doubles.
std::optional<std::string> row_json_through_values(std::string_view json);

}  // namespace ovra::semantic_kb
