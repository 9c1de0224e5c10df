// Array arguments and results of the SQL model functions.
#pragma once

#include "pg/guard.hpp"

#include <span>
#include <string>
#include <vector>

namespace ovra::model_accessors {

// The elements of the text[] argument `n`, copied; a NULL element throws "array contains NULL"
// (an internal error) before any model work.
std::vector<std::string> text_array_arg(FunctionCallInfo fcinfo, int n);

// A one-dimensional real[] in the current memory context.
Datum real_array_datum(std::span<const float> values);

// A one-dimensional text[] in the current memory context.
Datum text_array_datum(std::span<const std::string_view> values);

// Throws "argument {n} must not be null" for a NULL required argument of a non-strict function.
void require_arg(FunctionCallInfo fcinfo, int n);

}  // namespace ovra::model_accessors
