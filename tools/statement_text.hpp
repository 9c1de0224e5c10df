// The text of one statement of a parsed SQL text, from the parser's start offset and length.
#pragma once

#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ovra::tools {

// The slice [start, start + length) of `text` (length 0 or less: to the end), with both ends kept
// inside the text; the whole text when an end would cut a UTF-8 sequence. Trimmed of Unicode white
// space, then of one trailing ";", then of white space again: ready to be embedded as a subquery.
std::string trimmed_statement_text(std::string_view text, std::int32_t start, std::int32_t length);

}  // namespace ovra::tools
