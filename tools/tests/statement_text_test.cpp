// Statement slices: offsets kept inside the text, cuts inside a character, and the trim.
#include "tools/statement_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ovra::tools {
namespace {

TEST(TrimmedStatementText, SlicesWithinTheTextAndTrims) {
  constexpr auto int_max = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::string_view text;
    std::int32_t start, length;
    std::string_view expected;
  } cases[] = {
      {"SELECT 1; SELECT 2", 0, 8, "SELECT 1"},
      {"SELECT 1; SELECT 2", 9, 0, "SELECT 2"},          // 0: to the end
      {"SELECT 1; SELECT 2", 9, -5, "SELECT 2"},
      {"SELECT 1", -4, 3, "SEL"},                         // a negative start is 0
      {"SELECT 1", 100, 5, ""},                           // a start past the end is the end
      {"SELECT 1", 2, int_max, "LECT 1"},                 // the end stays inside the text
      {"  SELECT 1 ;  ", 0, 0, "SELECT 1"},
      {"SELECT 1;;", 0, 0, "SELECT 1;"},                  // one semicolon only
      {"\u00A0\u3000SELECT 1\u2003;\n", 0, 0, "SELECT 1"},  // Unicode white space
  };
  for (const auto& c : cases)
    EXPECT_EQ(trimmed_statement_text(c.text, c.start, c.length), c.expected) << c.text << " @" << c.start << "+" << c.length;
}

TEST(TrimmedStatementText, ACutInsideAMultiByteCharacterAtEitherEndTakesTheWholeText) {
  const std::string_view text = " SELECT '\U0001F600'; ";  // the emoji takes bytes 9 to 12
  EXPECT_EQ(trimmed_statement_text(text, 10, 0), "SELECT '\U0001F600'");
  EXPECT_EQ(trimmed_statement_text(text, 1, 10), "SELECT '\U0001F600'");
  EXPECT_EQ(trimmed_statement_text(text, 1, 12), "SELECT '\U0001F600");  // ends on the boundary
  EXPECT_EQ(trimmed_statement_text(text, 9, 4), "\U0001F600");
}

}  // namespace
}  // namespace ovra::tools
