// The two size measures on the cases that separate bytes, characters and words.
#include "extract/chunk/sizer.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace ovra::extract {
namespace {

TEST(Sizers, CountWordsAsRunsOfNonSeparatorBytesAndCharactersAsCodePoints) {
  struct Case {
    std::string_view text;
    std::uint64_t words, chars;
  } cases[] = {
      {"", 0, 0},
      {"   ", 0, 3},
      {"a b", 2, 3},
      {" a  b ", 2, 6},
      {"a\tb\r\nc", 3, 6},
      {"a\fb", 1, 3},                  // form feed joins
      {"a\vb", 1, 3},                  // so does vertical tab
      {"a\u00A0b", 1, 3},              // and a no-break space
      {"a,b", 1, 3},
      {"caf\u00E9 na\u00EFve", 2, 10},  // accented letters: two bytes each, one character
      {"r\u00E9sum", 1, 5},            // five letters in six bytes
      {"\U0001F469\u200D\U0001F4BB", 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WordSizer{}.size(c.text), c.words) << c.text;
    EXPECT_EQ(CharSizer{}.size(c.text), c.chars) << c.text;
    EXPECT_EQ(DynamicSizer::from(SizeUnit::Words).size(c.text), c.words) << c.text;
    EXPECT_EQ(DynamicSizer::from(SizeUnit::Chars).size(c.text), c.chars) << c.text;
  }
}

}  // namespace
}  // namespace ovra::extract
