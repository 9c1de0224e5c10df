// The record toolkit: plain reading, the reader's messages, flattening, positional arrays, enums and
// writing.
#include "fixtures.hpp"
#include "common/json/text.hpp"
#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace fixtures;
using ovra::json::Value;

template <class T>
std::string read_error(const char* text) {
  auto r = ovra::json::from_value<T>(Value::parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("no error") : r.error().message();
}

TEST(Record, DefaultsOptionalsAndNull) {
  auto c = ovra::json::from_value<Chunking>(Value::object());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chunk_size, 1000u);
  EXPECT_EQ(c->side, Side::Right);

  auto s = ovra::json::from_value<Settings>(Value::parse(R"({"temperature": 1, "system_prompt": null, "unknown": [1]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->temperature, 1.0);
  EXPECT_FALSE(s->system_prompt);
  EXPECT_FALSE(s->tools);
}

struct MessageCase {
  const char* input;
  const char* message;
};

TEST(Record, MessagesOfTheReader) {
  const MessageCase settings[] = {
      {R"({"max_tokens": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_tokens": 100.0})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"temperature": "hot"})", "invalid type: string \"hot\", expected f64"},
      {R"({"system_prompt": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"tools": {}})", "invalid type: map, expected a sequence"},
      {R"({"tools": [{"function": {"name": "f", "parameters": null}}]})", "missing field `type`"},
      {R"({"tools": [{"type": "function", "function": {"name": "f"}}]})", "missing field `parameters`"},
      {R"({"tools": [7]})", "invalid type: integer `7`, expected struct Tool"},
      {R"({"tools": [["function"]]})", "invalid length 1, expected struct Tool with 2 elements"},
      {R"({"tools": [["function", ["f", null, {}], 3]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"format": "LEGACY"})", "unknown variant `LEGACY`, expected one of `legacy`, `default`, `both`"},
      {R"({"format": {}})", "invalid value: map, expected map with a single key"},
      {R"({"format": 3})", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected struct Settings"},
      {"[null]", "invalid length 1, expected struct Settings with 7 elements"},
  };
  for (const auto& c : settings) EXPECT_EQ(read_error<Settings>(c.input), c.message) << c.input;

  const MessageCase others[] = {
      {R"({"side": "left"})", "unknown variant `left`, expected `Left` or `Right`"},
      {R"({"chunk_size": 5000000000})", "invalid value: integer `5000000000`, expected u32"},
      {R"({"chunk_size": null})", "invalid type: null, expected u32"},
  };
  for (const auto& c : others) EXPECT_EQ(read_error<Chunking>(c.input), c.message) << c.input;

  EXPECT_EQ(read_error<Strict>(R"({"a": "x", "b": 1})"), "unknown field `b`, expected `a` or `token`");
  // A secret field's value never reaches a message.
  EXPECT_EQ(read_error<Strict>(R"({"token": 12345})"), "invalid type: integer, expected a string");
}

TEST(Record, EnumsByNameOrSingleKeyObject) {
  auto s = ovra::json::from_value<Settings>(Value::parse(R"({"format": {"default": null}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->format, Format::Default);
  EXPECT_EQ(ovra::json::to_value(Side::Left), Value("Left"));
  EXPECT_EQ(read_error<Settings>(R"({"format": {"both": 1}})"), "invalid type: integer `1`, expected unit variant");
}

TEST(Record, PositionalArrayForm) {
  auto t = ovra::json::from_value<Tool>(Value::parse(R"(["function", ["lookup", null, {"type": "object"}]])"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, "function");
  EXPECT_EQ(t->function.name, "lookup");
  EXPECT_FALSE(t->function.description);
  EXPECT_EQ(t->function.parameters, Value::parse(R"({"type": "object"})"));
}

TEST(Record, FlattenedMembers) {
  auto r = ovra::json::from_value<Remote>(Value::parse(R"({"api_key": "k", "max_batch_size": 8, "model": "m"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->limits.max_batch_size, 8u);
  EXPECT_EQ(r->credential.api_key, "k");

  // The credential claims whatever the record and its other members left; own errors come first.
  EXPECT_EQ(read_error<Remote>(R"({"foo": 1, "model": "m"})"), "unknown field `foo`, expected `api_key`");
  EXPECT_EQ(read_error<Remote>(R"({"foo": 1})"), "missing field `model`");
  EXPECT_EQ(read_error<Remote>(R"({"model": 1, "foo": 1})"), "invalid type: integer `1`, expected a string");
  // Records with flattened members have no positional form.
  EXPECT_EQ(read_error<Remote>(R"(["m"])"), "invalid type: sequence, expected struct Remote");

  Value written = ovra::json::to_value(*r);
  EXPECT_EQ(written, Value::parse(R"({"api_key": "k", "max_batch_size": 8, "model": "m", "url": "https://example.invalid/v1"})"));
}

TEST(Record, WritingLeavesUnsetOutAndRoundTrips) {
  Settings s;
  EXPECT_EQ(ovra::json::to_value(s), Value::object());
  s.repeat_penalty = 1.1f;
  EXPECT_EQ(ovra::json::to_value(s).dump(), R"({"repeat_penalty":1.100000023841858})");
  s.temperature = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(ovra::json::to_value(s)["temperature"].is_null());

  const char* text =
      R"({"extra_args": [1, {"x": null}], "format": "both", "max_tokens": 5,
          "tools": [{"function": {"name": "f", "parameters": null}, "type": "function"}]})";
  auto read = ovra::json::from_value<Settings>(Value::parse(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(ovra::json::to_value(*read), Value::parse(text));
}

TEST(Text, ParseErrorsCarryTheirPositionAndDepthIsBounded) {
  auto bad = ovra::json::parse("{\n  \"a\": tru }");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().has_position());
  EXPECT_NE(bad.error().message().find(" at line 2 column "), std::string::npos) << bad.error().message();

  std::string deep(100000, '[');
  auto too_deep = ovra::json::parse(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");

  std::string ok = std::string(ovra::json::max_depth, '[') + std::string(ovra::json::max_depth, ']');
  auto fine = ovra::json::parse(ok);
  ASSERT_TRUE(fine);
  EXPECT_EQ(ovra::json::depth_of(*fine), static_cast<std::size_t>(ovra::json::max_depth));

  // The text read so far is quoted in the message; bytes that are not UTF-8 show as U+FFFD, so
  // the message is always valid text.
  const struct {
    std::string text;
    std::string shown;
  } quoted[] = {
      {"{\"a\": \xff}", "\xEF\xBF\xBD' at line 1"},
      {"[\"ok\xc3\"]", "ok\xEF\xBF\xBD\"' at line 1"},
      {"\xe2\x82", "last read: '\xEF\xBF\xBD' at line 1"},
  };
  for (const auto& q : quoted) {
    auto e = ovra::json::parse(q.text);
    ASSERT_FALSE(e);
    EXPECT_FALSE(ovra::text::find_invalid_utf8(e.error().message())) << e.error().message();
    EXPECT_NE(e.error().message().find(q.shown), std::string::npos) << e.error().message();
  }

  auto huge = ovra::json::parse(R"({"x": 1e400})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "number out of range");

  // The last of duplicate keys wins.
  EXPECT_EQ((*ovra::json::parse(R"({"a": 1, "a": 2})"))["a"], 2);
  // From JSON text a record refuses a key it defines twice, at any depth; unknown keys may repeat.
  auto twice = ovra::json::from_text<Step>(R"({"x": 1, "x": 2, "settings": {"tools": [{"type": "a", "type": "b"}]}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `type`");
  EXPECT_TRUE(ovra::json::from_text<Step>(R"({"x": 1, "x": 2, "enabled": true})"));
  std::vector<std::string> dups;
  ASSERT_TRUE(ovra::json::parse(R"({"a": [{"k": 1}, {"k": 1, "k": 2}], "a": 1, "": {"": 1, "": 2}})", dups));
  EXPECT_EQ(dups, (std::vector<std::string>{"a.1.k", "a", "."}));

  auto typed = ovra::json::from_text<Chunking>(R"({"overlap": 5})");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->overlap, 5u);
}

// A record with a one-letter key, so that a large document is mostly records.
struct Letter {
  int a = 0;
  static auto json_record() { return ovra::json::record("Letter", ovra::json::field("a", &Letter::a)); }
};

TEST(Text, ManyDuplicateKeysAndManyRecordsReadInOnePass) {
  // 600,000 repeats of an unknown key in the first record, then 600,000 records (11 MB in all), the last
  // of which repeats its key: every key read is looked up among the repeated ones, and every
  // record closes inside a long array. Both take one pass; a list searched for each key, or the
  // enclosing array scanned after each record, would not finish within the test's time limit.
  constexpr std::size_t n = 600'000;
  std::string text = "[{\"bbbbbb\":1";
  for (std::size_t i = 1; i < n; ++i) text += ",\"bbbbbb\":1";
  text += '}';
  for (std::size_t i = 2; i < n; ++i) text += ",{\"a\":1}";
  text += ",{\"a\":1,\"a\":2}]";
  auto read = ovra::json::from_text<std::vector<Letter>>(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "duplicate field `a`");
  // Without the repeat, all of it reads.
  text.replace(text.size() - 8, 8, "}]");
  auto fine = ovra::json::from_text<std::vector<Letter>>(text);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->size(), n);
}

}  // namespace
