// Strict reading: unknown keys first, then keys that writing would drop, by dotted path.
#include "fixtures.hpp"
#include "common/json/strict.hpp"

#include <gtest/gtest.h>

namespace {

using namespace fixtures;
using ovra::json::Value;

template <class T>
std::string strict_outcome(const Value& v) {
  auto r = ovra::json::strict_from_value<T>(v);
  if (r) return "ok";
  return (r.error().is_json_error() ? "json: " : "params: ") + r.error().message();
}

struct Case {
  const char* input;
  const char* outcome;
};

TEST(Strict, UnknownAndDroppedKeys) {
  const Case cases[] = {
      {R"({"b": 1, "a": 2})", "params: unknown field(s) in JSON config: a, b"},
      {R"({"chunk_config": {"x": 1}})", "params: unknown field(s) in JSON config: chunk_config.x"},
      {R"({"settings": {"tools": [{"type": "t", "function": {"name": "f", "parameters": {"deep": 1}}, "extra": null}]}})",
       "params: unknown field(s) in JSON config: settings.tools.0.extra"},
      {R"({"a.b": 1})", "params: unknown field(s) in JSON config: a.b"},
      // A type error wins over an unknown key met before it.
      {R"({"a": 1, "enabled": "yes"})", "json: invalid type: string \"yes\", expected a boolean"},
      // Depth first, keys in order at each level.
      {R"({"z": 1, "settings": {"q": 1}, "a": 2})", "params: unknown field(s) in JSON config: a, settings.q, z"},
      // A defined key that is null and left out when written is not a dropped key.
      {R"({"chunk_config": null, "settings": {"system_prompt": null}})", "ok"},
      // Free values are never looked into.
      {R"({"settings": {"extra_args": {"anything": {"goes": [1]}}}})", "ok"},
      {"{}", "ok"},
      {"null", "json: invalid type: null, expected struct Step"},
      // Positional forms keep indexes in the path; surplus elements of a written array are reported.
      {R"({"settings": [null, null, null, null, null, null, [["t", ["f", null, {}]]]]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_outcome<Step>(Value::parse(c.input)), c.outcome) << c.input;
}

TEST(Strict, FlattenedLeftoversAreFoundByTheComparison) {
  // The flattened credential ignores nothing, so only keys of nested records can be dropped here;
  // a record that drops leftovers of its own shows up through the comparison.
  EXPECT_EQ(strict_outcome<Remote>(Value::parse(R"({"model": "m", "api_key": "k"})")), "ok");
  EXPECT_EQ(strict_outcome<Remote>(Value::parse(R"({"model": "m", "x": 1})")),
            "json: unknown field `x`, expected `api_key`");
}

TEST(Strict, OrDefault) {
  auto d = ovra::json::strict_from_value_or_default<Chunking>(Value::object());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->chunk_size, 1000u);
  auto n = ovra::json::strict_from_value_or_default<Chunking>(Value());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "invalid type: null, expected struct Chunking");
  // An enum given as {name: null} reads as that name, though it is written back as a bare name.
  EXPECT_EQ(strict_outcome<Chunking>(Value::parse(R"({"side": {"Left": null}})")), "ok");
  EXPECT_EQ(strict_outcome<Step>(Value::parse(R"({"chunk_config": {"side": {"Right": null}, "x": 1}})")),
            "params: unknown field(s) in JSON config: chunk_config.x");
  EXPECT_EQ(strict_outcome<Step>(Value::parse(R"({"settings": {"format": {"both": null}}})")), "ok");
  EXPECT_EQ(strict_outcome<Chunking>(Value::parse(R"({"side": "Left"})")), "ok");
}

TEST(Strict, CollectDroppedKeys) {
  const struct {
    const char* input;
    const char* written;
    std::vector<std::string> dropped;
  } cases[] = {
      {R"({"a": {"x": 1, "y": null}, "b": 2, "n": null})", R"({"a": {}})", {"a.x", "b"}},
      // An object against a scalar: all keys, null ones too, in descending order.
      {R"({"o": {"a": 1, "b": null, "c": 3}})", R"({"o": 5})", {"o.c", "o.b", "o.a"}},
      // Surplus elements after the reports from inside the paired ones.
      {R"({"l": [{"k": 1}, 2, 3]})", R"({"l": [{}]})", {"l.0.k", "l.1", "l.2"}},
      {R"({"l": [1, 2]})", R"({"l": "s"})", {"l.1", "l.0"}},
      // Array against object and object against array are not compared.
      {R"({"p": [1], "q": {"a": 1}})", R"({"p": {}, "q": []})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ovra::json::collect_dropped_keys(Value::parse(c.input), Value::parse(c.written)), c.dropped) << c.input;
  EXPECT_EQ(ovra::json::format_dotted_path({"tools", "0", "extra"}), "tools.0.extra");
  EXPECT_EQ(ovra::json::format_dotted_path({"a.b"}), "a.b");
}

}  // namespace
