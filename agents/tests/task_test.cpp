// The task context: optional keys, an absent context giving none set.
#include "agents/task.hpp"

#include "common/json/text.hpp"

#include <gtest/gtest.h>

namespace ovra::agents {
namespace {

// Reads contexts from a null pointer, a JSON null, a full object and a wrongly typed one,
// comparing the resulting TaskContext or the reader's error text.
TEST(TaskContext, ReadsItsOptionalKeys) {
  EXPECT_EQ(task_context_from(nullptr), TaskContext{});
  const json::Value null;
  EXPECT_EQ(task_context_from(&null), TaskContext{});
  // The value 9000000000 does not fit in 32 bits, so it proves the field's width. The unknown key
  // `other` is ignored, and the count left out stays unset.
  const json::Value full = *json::parse(
      R"({"maximum_character_guess": 9000000000, "last_failed_char_count": 3, "mcp_servers": ["a", "b"], "other": 1})");
  auto read = task_context_from(&full);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->maximum_character_guess, 9000000000);
  EXPECT_EQ(read->last_successful_char_count, std::nullopt);
  EXPECT_EQ(read->last_failed_char_count, 3);
  EXPECT_EQ(read->mcp_servers, (std::vector<std::string>{"a", "b"}));
  const json::Value wrong = *json::parse(R"({"mcp_servers": "a"})");
  auto refused = task_context_from(&wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"(invalid type: string "a", expected a sequence)");
}

}  // namespace
}  // namespace ovra::agents
