// JSON text: a value's compact text, and strings written straight into a text byte for byte as that
// compact text would hold them, for request bodies whose values would only be built to be dumped.
#pragma once

#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <string>
#include <string_view>

namespace ovra::json {

// A value's compact text; bytes of its strings that are not UTF-8 become U+FFFD.
std::string compact(const Value& value);

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, everything
// else as it is; bytes that are not UTF-8 become U+FFFD (as dump with the `replace` handler does).
void append_string(std::string& out, std::string_view text);

}  // namespace ovra::json
