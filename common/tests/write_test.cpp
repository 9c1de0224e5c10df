// JSON strings written straight into text must be the bytes a compact dump of the same value gives,
// escapes and the replacement of bytes that are not UTF-8 included.
#include "common/json/error.hpp"
#include "common/json/write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ovra::json::Value;

TEST(JsonWrite, StringsAsADumpWritesThem) {
  std::vector<std::string> cases = {"", "plain text", "a\"b\\c/d", "tab\there\r\n", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
                                    "\x7f", std::string("nul\0inside", 10),
                                    // not UTF-8: a stray continuation, a cut sequence, a surrogate, an overlong form
                                    "\xff", "a\xc3", "x\xed\xa0\x80y", "\xc0\xaf", "ok \xe2\x82 then"};
  for (int c = 0; c < 0x80; ++c) cases.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (const auto& s : cases) {
    std::string out = "[";
    ovra::json::append_string(out, s);
    EXPECT_EQ(out, "[" + ovra::json::compact(Value(s))) << testing::PrintToString(s);
  }
}

}  // namespace
