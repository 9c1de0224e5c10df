// A call of a native tool as one parameterised statement: the target called with named arguments
// (or the relation read, with its filter), every value the model sent bound as a parameter, and
// the checks of each value's JSON kind against the parameter's type. Running it is the server's.
#pragma once

#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"
#include "tools/native_catalogue.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace ovra::tools {

// One argument to bind: the JSON value as the model sent it, and its parameter's type.
struct NativeBinding {
  json::Value value;
  NativeValueType value_type;
};

struct NativeInvocationPlan {
  std::string sql;                      // names only catalogue objects; values are $1, $2, ...
  std::vector<NativeBinding> bindings;  // in the order of their positional parameters
};

// A required parameter the call did not give (absent, or JSON null).
struct RegistryError {
  std::string tool;
  std::string parameter;
  std::string message() const;  // "tool '{}' is missing required parameter '{}'"
};

std::expected<NativeInvocationPlan, RegistryError> build_native_invocation(const NativeTool& tool, const json::Value& arguments);

// A binding's value in the form the server binds it as: text, boolean, bigint, double precision,
// text[], bigint[], jsonb (any JSON value, null included) or bytea (the decoded bytes).
struct NativeBytes {
  std::string bytes;
};
using NativeValue = std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>,
                                 std::vector<std::int64_t>, json::Value, NativeBytes>;

// The value of `binding` when its JSON kind fits its type, else the text (without the
// "Invalid parameters: " the caller puts before it) "expected {} for parameter, got: {}".
std::expected<NativeValue, std::string> native_value(const NativeBinding& binding);

}  // namespace ovra::tools
