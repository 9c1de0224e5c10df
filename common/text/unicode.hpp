// Small text helpers shared by every layer: Unicode white-space trimming and UTF-8 repair.
#pragma once
#include "ovra/cpp_only.hpp"

#include <string>
#include <string_view>

namespace ovra::text {

// `text` without Unicode white space (White_Space property) at either end. Invalid UTF-8 at an
// end is kept, not trimmed.
std::string_view trim_unicode(std::string_view text) noexcept;

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed byte sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// `text` with ASCII capitals turned into small letters; every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace ovra::text
