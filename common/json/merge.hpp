// Recursive merge of JSON objects: a model's configuration with its provider's credentials.
#pragma once

#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

namespace ovra::json {

// Objects merge key by key (overlay wins, recursively); in every other case the result is a copy
// of the overlay, null included. Keys are never removed and arrays are replaced whole.
Value merge_json_values(const Value& base, const Value& overlay);

}  // namespace ovra::json
