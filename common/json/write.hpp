// JSON text written straight into a string, byte for byte as a value's compact dump would write it:
// for request bodies whose values would only be built to be dumped.
#pragma once

#include "ovra/cpp_only.hpp"

#include <string>
#include <string_view>

namespace ovra::json {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, everything
// else as it is; bytes that are not UTF-8 become U+FFFD (as dump with the `replace` handler does).
void append_string(std::string& out, std::string_view text);

}  // namespace ovra::json
