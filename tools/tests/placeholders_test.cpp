// Named placeholders into positional parameters.
#include "tools/placeholders.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

using json::Value;

// Checks the rewriting of ${name} into $1, $2 and so on, together with the list of values to bind.
// A name gets its number where it first appears and keeps it when repeated, and the value for $n
// sits at index n - 1. The arguments only supply values: they change neither the numbering nor the
// length of the list.
TEST(NamedPlaceholders, NumberNamesByFirstOccurrenceAndBindTheirArguments) {
  auto out = transform_named_placeholders("SELECT ${x} + ${x}, ${y}, ${unused_no}", Value::parse(R"({"y": "b", "x": 1, "z": 3})"));
  EXPECT_EQ(out.sql, "SELECT $1 + $1, $2, $3");
  // Three names in the statement give three values; the argument z has no placeholder and is left
  // out. The size must hold before the elements are indexed.
  ASSERT_EQ(out.values.size(), 3u);
  EXPECT_EQ(out.values[0], 1);
  EXPECT_EQ(out.values[1], "b");
  EXPECT_TRUE(out.values[2].is_null());
}

TEST(NamedPlaceholders, ArgumentsThatAreNotANonEmptyObjectBindNull) {
  // Arrays, scalars, null and an empty object leave the SQL the same as usual, with one null for
  // each distinct name.
  for (const char* arguments : {R"("x")", "[1, 2]", "null", "{}", "7"}) {
    auto out = transform_named_placeholders("${x}, ${y}", Value::parse(arguments));
    EXPECT_EQ(out.sql, "$1, $2") << arguments;
    EXPECT_EQ(out.values, (std::vector<Value>{nullptr, nullptr})) << arguments;
  }
}

TEST(NamedPlaceholders, ScanKnowsNoSqlAndMatchesOnlyWholePlaceholders) {
  // Text that does not match in full is copied as it is and binds nothing. In "$${a}}" the first
  // dollar and the last brace stay, and only the middle part is replaced. A name may start with an
  // underscore but not with a digit, and the two-byte character is not accepted as a name.
  struct Case {
    std::string_view sql, rewritten;
    std::size_t values;
  } cases[] = {
      {"SELECT '${x}' -- ${y}", "SELECT '$1' -- $2", 2},  // in a string and a comment too
      {"SELECT $1, ${a}", "SELECT $1, $1", 1},            // a hand-written $1 is left alone
      {"SELECT ${1a}", "SELECT ${1a}", 0},
      {"SELECT ${a-b} ${a b} ${} ${a", "SELECT ${a-b} ${a b} ${} ${a", 0},
      {"$${a}}", "$$1}", 1},
      {"${_}${A}${a}", "$1$2$3", 3},  // names are case-sensitive
      {"${\xC3\xA9}", "${\xC3\xA9}", 0},
      {"", "", 0},
      {"$", "$", 0},
      {"${a}", "$1", 1},
  };
  for (const auto& c : cases) {
    auto out = transform_named_placeholders(c.sql, Value::object());
    EXPECT_EQ(out.sql, c.rewritten) << c.sql;
    EXPECT_EQ(out.values.size(), c.values) << c.sql;
  }
}

TEST(NamedPlaceholders, ManyPlaceholdersInALongStatement) {
  std::string sql;
  // The names p0 to p999 come round 200 times. The first round fixes the numbers, so p999 is
  // $1000, with its value at index 999, and the last placeholder of the text is again $1000.
  for (int i = 0; i < 200000; ++i) sql += "${p" + std::to_string(i % 1000) + "},";
  auto out = transform_named_placeholders(sql, Value::parse(R"({"p999": true})"));
  EXPECT_EQ(out.values.size(), 1000u);
  EXPECT_EQ(out.values[999], true);
  EXPECT_TRUE(out.sql.starts_with("$1,$2,"));
  EXPECT_TRUE(out.sql.ends_with(",$1000,"));
}

TEST(NamedPlaceholders, TenThousandDistinctNamesAreNumberedInOrder) {
  std::string sql, expected;
  for (int i = 0; i < 10000; ++i) {
    // No name repeats here, so n0 becomes $1 and n9999 becomes $10000, and the whole rewritten
    // text can be compared.
    sql += "${n" + std::to_string(i) + "} ";
    expected += "$" + std::to_string(i + 1) + " ";
  }
  auto out = transform_named_placeholders(sql, Value::parse(R"({"n9999": "last"})"));
  EXPECT_EQ(out.sql, expected);
  ASSERT_EQ(out.values.size(), 10000u);
  EXPECT_EQ(out.values[9999], "last");
  EXPECT_TRUE(out.values[0].is_null());
}

}  // namespace
}  // namespace ovra::tools
