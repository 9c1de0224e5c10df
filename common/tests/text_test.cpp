// UTF-8 checks, decoding of bytes of unknown encoding, and the JSON merge.
#include "common/json/merge.hpp"
#include "common/text/encoding.hpp"
#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using ovra::json::Value;
using namespace ovra::text;

TEST(Utf8, ErrorsAndLossyDecoding) {
  const struct {
    std::string bytes;
    std::string error;  // empty: valid
    std::string lossy;
  } cases[] = {
      {"plain ascii and \xC3\xA9", "", "plain ascii and \xC3\xA9"},
      {"ab\xFF" "cd", "invalid utf-8 sequence of 1 bytes from index 2", "ab\xEF\xBF\xBD" "cd"},
      {"\xE2\x82" "x", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBD" "x"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ok\xEF\xBF\xBD"},
      // Overlong forms and surrogates are not UTF-8: each byte is its own bad sequence.
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = from_utf8(c.bytes);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Encoding, MarksOverrideTheGuess) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBFhi", "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      // A lone high surrogate in UTF-16 becomes a replacement character.
      {std::string("\xFF\xFE\x3D\xD8!\0", 6), "\xEF\xBF\xBD!"},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto text = detect_and_convert_to_utf8(c.bytes);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
  // Two bytes of a UTF-8 mark are no mark: the guess decodes them.
  auto two = detect_and_convert_to_utf8("\xEF\xBB");
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->empty());
  EXPECT_FALSE(find_invalid_utf8(*two));
}

TEST(Encoding, TextNeverHoldsU0000) {
  const std::string bytes[] = {
      std::string("h\0e\0l\0l\0o\0", 10),      // UTF-16 without a mark, guessed as one byte a character
      std::string("a\0b", 3),                  // a zero byte amid ASCII
      "\xEF\xBB\xBF" + std::string("a\0", 2),  // after each mark
      "\xFF\xFE" + std::string("a\0\0\0", 4),  //
      std::string("\xFE\xFF\0\0\0a", 6),       //
      std::string("\xE9t\xE9\0", 4),           // amid Latin-1
  };
  for (const auto& b : bytes) {
    auto text = detect_and_convert_to_utf8(b);
    ASSERT_FALSE(text) << "decoded " << b.size() << " bytes into " << text->size();
    EXPECT_TRUE(text.error().message().starts_with("cannot convert the bytes to text: decoded as "))
        << text.error().message();
    EXPECT_NE(text.error().message().find(" they hold the character U+0000, which text cannot contain"),
              std::string::npos)
        << text.error().message();
  }
}

TEST(Merge, ObjectsMergeEverythingElseIsReplaced) {
  const struct {
    const char* base;
    const char* overlay;
    const char* merged;
  } cases[] = {
      {R"({"a": {"x": 1, "y": 2}, "b": [1, 2]})", R"({"a": {"y": 3}, "b": [9], "c": null})",
       R"({"a": {"x": 1, "y": 3}, "b": [9], "c": null})"},
      {R"({"a": 1})", R"("s")", R"("s")"},
      {R"("s")", R"({"a": 1})", R"({"a": 1})"},
      {R"({"a": 1})", "null", "null"},
      {R"({"k": {"d": 1}})", R"({"k": 5})", R"({"k": 5})"},
  };
  for (const auto& c : cases) {
    Value base = Value::parse(c.base), overlay = Value::parse(c.overlay);
    EXPECT_EQ(ovra::json::merge_json_values(base, overlay), Value::parse(c.merged)) << c.base << " + " << c.overlay;
    EXPECT_EQ(base, Value::parse(c.base));  // inputs are only read
  }
}

}  // namespace
