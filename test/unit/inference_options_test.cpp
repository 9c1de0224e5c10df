// Generation settings given to the text-generation functions, read strictly into OVRAError: what
// the user reads for an unknown key and for JSON null.
#include "error.hpp"
#include "options.hpp"
#include "model/config/inference_config.hpp"

#include <gtest/gtest.h>

namespace {

using ovra::json::Value;
using ovra::model::InferenceConfig;

TEST(InferenceOptions, MessagesOfTheModelCallPlace) {
  auto unknown = ovra::strict_from_value<InferenceConfig>(Value::parse(R"({"temperature": 0.2, "foo": 1})"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<ovra::error::InvalidParameters>());
  EXPECT_EQ(unknown.error().message(), "Invalid parameters: unknown field(s) in JSON config: foo");

  auto null = ovra::strict_from_value<InferenceConfig>(Value());
  ASSERT_FALSE(null);
  EXPECT_TRUE(null.error().is<ovra::error::JsonError>());
  EXPECT_EQ(null.error().message(), "invalid type: null, expected struct InferenceConfig");

  auto nested = ovra::strict_from_value<InferenceConfig>(Value::parse(
      R"({"tools": [{"type": "function", "function": {"name": "f", "parameters": {}, "foo": 1}}]})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "Invalid parameters: unknown field(s) in JSON config: tools.0.function.foo");
}

}  // namespace
