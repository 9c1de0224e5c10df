// The size measures of the text splitter: Unicode characters, or words as runs of bytes other than
// ASCII space, TAB, LF and CR.
#pragma once

#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <string_view>

namespace ovra::extract {

// Words are counted on bytes alone, so a no-break space, a form feed or punctuation joins its
// neighbours into one word; this keeps the count a single pass with no decoding.
struct WordSizer {
  static constexpr bool is_separator(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::uint64_t size(std::string_view text) const noexcept;
};

// Code points: every byte that does not continue a UTF-8 sequence starts one.
struct CharSizer {
  std::uint64_t size(std::string_view text) const noexcept;
};

enum class SizeUnit { Chars, Words };

// A measure chosen at run time.
class DynamicSizer {
 public:
  static DynamicSizer from(SizeUnit unit) noexcept { return DynamicSizer(unit); }
  std::uint64_t size(std::string_view text) const noexcept {
    return unit_ == SizeUnit::Words ? WordSizer{}.size(text) : CharSizer{}.size(text);
  }
  SizeUnit unit() const noexcept { return unit_; }

 private:
  explicit DynamicSizer(SizeUnit unit) noexcept : unit_(unit) {}
  SizeUnit unit_;
};

}  // namespace ovra::extract
