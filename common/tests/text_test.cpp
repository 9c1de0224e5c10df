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
  EXPECT_EQ(detect_and_convert_to_utf8("\xEF\xBB\xBFhi"), "hi");
  EXPECT_EQ(detect_and_convert_to_utf8(std::string("\xFF\xFEh\0i\0", 6)), "hi");
  EXPECT_EQ(detect_and_convert_to_utf8(std::string("\xFE\xFF\0h\0i", 6)), "hi");
  // A lone high surrogate in UTF-16 becomes a replacement character.
  EXPECT_EQ(detect_and_convert_to_utf8(std::string("\xFF\xFE\x3D\xD8!\0", 6)), "\xEF\xBF\xBD!");
  EXPECT_EQ(detect_and_convert_to_utf8(""), "");
  EXPECT_EQ(detect_and_convert_to_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // Two bytes of a UTF-8 mark are no mark: the guess decodes them.
  std::string two = detect_and_convert_to_utf8("\xEF\xBB");
  EXPECT_FALSE(two.empty());
  EXPECT_FALSE(find_invalid_utf8(two));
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
