// The one UTF-8 decoder: code points of well-formed sequences, nothing for the rest.
#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using ovra::text::decode_utf8_at;

TEST(Utf8Decode, WellFormedAndIllFormedSequences) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> value;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", std::nullopt, 0},          // overlong
      {"\xE0\x80\xAF", std::nullopt, 0},      // overlong
      {"\xED\xA0\x80", std::nullopt, 0},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // past U+10FFFF
      {"\xE2\x82", std::nullopt, 0},          // cut off by the end
      {"\x80", std::nullopt, 0},              // lone continuation byte
  };
  for (const auto& c : cases) {
    auto got = decode_utf8_at(c.bytes, 0);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.bytes;
    if (got) {
      EXPECT_EQ(got->value, *c.value);
      EXPECT_EQ(got->length, c.length);
    }
  }
  // A sequence is read where it starts, not from the start of the text.
  auto at = decode_utf8_at("x\xC3\xA9", 1);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->value, U'\u00E9');
}

}  // namespace
