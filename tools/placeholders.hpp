// Named placeholders of stored statements: "${" name "}" with a name of ASCII letters, digits and
// underscores that does not start with a digit. They are rewritten into positional parameters so
// that the values are bound, never written into the statement.
#pragma once

#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools {

struct PositionalStatement {
  std::string sql;                  // every placeholder replaced by $1, $2, ...
  std::vector<json::Value> values;  // one per number, in number order
};

// Numbers follow the first occurrence of each name; a name used again reuses its number. A value is
// the argument of that name when `arguments` is an object that has it, else null. The scan knows
// nothing of SQL: a placeholder inside a quoted string or a comment is replaced too, and a
// positional parameter written by hand is left as it is.
PositionalStatement transform_named_placeholders(std::string_view sql, const json::Value& arguments);

}  // namespace ovra::tools
