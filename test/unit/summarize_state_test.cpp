// The summarize aggregate's state: its exact stored bytes, the lenient CBOR and JSON-text readers
// with their faults, the refusals of the encoder, and the options record's text forms.
#include "summarize/state.hpp"

#include "model/tests/cbor_bytes.hpp"
#include "options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovra {
namespace {

using cbor_bytes::hex;
using cbor_bytes::to_hex;

// A definite text or byte string, as hex.
std::string t(std::string_view s) { return to_hex(cbor_bytes::tx(s)); }
// The byte-string twin of t. The payload is the same and the head differs: "ab" gives 426162 here
// and 626162 from t.
std::string b(std::string_view s) { return to_hex(cbor_bytes::by(s)); }

// A map of three pairs (a3) with empty text (60), zero (00) and null (f6). It takes 39 bytes: 1
// for the map, 18 for the text pair, 11 for row_count and 9 for options. The trailing-data case
// relies on that count for its offset.
const std::string initial = "a3" + t("accumulated_text") + "60" + t("row_count") + "00" + t("options") + "f6";

// Sets the model and leaves every other option unset, which is the smallest options record the
// readers accept.
SummarizeTextConfig options_of(std::string model) {
  SummarizeTextConfig c;
  c.model = std::move(model);
  return c;
}

// The text form of what `h` decodes to, or "!" and the decoder's message.
std::string decoded(const std::string& h) {
  // Folds success and failure into one string so that a table needs one expected column. The texts
  // of this state begin with "{", so a leading "!" cannot be mistaken for a decoded value.
  auto s = decode_state(hex(h));
  if (!s) return "!" + s.error().message();
  return state_to_json_text(*s);
}

TEST(SummarizeStateTest, InitialStateBytesAndText) {
  // The input leaves out options altogether, and the result still writes it as null: a missing key
  // and a null one read the same.
  auto s = state_from_json_text(R"({ "accumulated_text": "", "row_count": 0 })");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(state_to_json_text(*s), R"({"accumulated_text":"","row_count":0,"options":null})");
  // SIZE_MAX as the limit switches off the size refusal, so the bytes alone are under test.
  auto bytes = encode_state(*s, SIZE_MAX);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), initial);
}

TEST(SummarizeStateTest, WrittenLayout) {
  // CBOR stores a negative number as -1 - n, so -5 has n = 4 and becomes the single byte 24.
  SummarizeTextAggregateState s{"a\nb", -5, options_of("m")};
  // Only `model` set: a map of two pairs, chunk_config null; row_count in major type 1.
  EXPECT_EQ(to_hex(*encode_state(s, SIZE_MAX)), "a3" + t("accumulated_text") + t("a\nb") + t("row_count") + "24" +
                                                    t("options") + "a2" + t("model") + t("m") + t("chunk_config") + "f6");
  EXPECT_EQ(state_to_json_text(s), R"({"accumulated_text":"a\nb","row_count":-5,"options":{"model":"m","chunk_config":null}})");

  // Every option set: keys in declaration order, floats in their shortest exact width.
  s.options->chunk_config = *ChunkTextConfig::new_with_strategy(100, std::nullopt, 10, SplitStrategy::ByWords);
  // The chunk settings above were made without a maximum length, and the expected map has three
  // pairs with no key for it. In the options record, by contrast, an unset chunk_config is written
  // as null.
  s.options->prompt = "p";
  s.options->inference_config.emplace();
  // A half-precision float holds 0.5 exactly, so it takes three bytes, f93800.
  s.options->inference_config->temperature = 0.5;
  // Neither the half nor the single width holds the double 0.1 exactly, so it keeps all eight
  // bytes after fb. Writing it shorter would change the value on reading.
  s.options->inference_config->top_p = 0.1;
  s.options->strategy = SummarizeTextStrategy::Reduce;
  s.options->reduction_factor = 300;
  s.row_count = 1000;
  // Integers take the shortest head too: 10 is 0a, 100 is 1864, and 300 needs two bytes, 19012c.
  // The order of the keys is part of the stored form, so moving a field in the encoder would break
  // this comparison.
  const std::string options = "a6" + t("model") + t("m") + t("chunk_config") + "a3" + t("desired_length") + "1864" +
                              t("overlap_length") + "0a" + t("strategy") + t("words") + t("prompt") + t("p") +
                              t("inference_config") + "a2" + t("temperature") + "f93800" + t("top_p") +
                              "fb3fb999999999999a" + t("strategy") + t("reduce") + t("reduction_factor") + "19012c";
  EXPECT_EQ(to_hex(*encode_state(s, SIZE_MAX)),
            "a3" + t("accumulated_text") + t("a\nb") + t("row_count") + "1903e8" + t("options") + options);
  EXPECT_EQ(state_to_json_text(s),
            R"({"accumulated_text":"a\nb","row_count":1000,"options":{"model":"m","chunk_config":{"desired_length":100,)"
            R"("overlap_length":10,"strategy":"words"},"prompt":"p","inference_config":{"temperature":0.5,"top_p":0.1},)"
            R"("strategy":"reduce","reduction_factor":300}})");
  // Both forms read back to the same record.
  EXPECT_EQ(*decode_state(*encode_state(s, SIZE_MAX)), s);
  // The text form has to round-trip as well as the bytes do. Comparing whole records catches a
  // field that is written but not read back.
  EXPECT_EQ(*state_from_json_text(state_to_json_text(s)), s);
}

TEST(SummarizeStateTest, LenientDecoding) {
  const std::string text = t("accumulated_text"), rows = t("row_count"), opts = t("options");
  // The accepted rows show how a field may be named: by text, by byte string, or by position,
  // where 0, 1 and 2 stand for the text, the count and the options. A record may also be a plain
  // array. For row_count the i32 edges are tried on both sides: 3a7fffffff is -1 - 2147483647 =
  // -2147483648 and passes, while 3a80000000 is one lower and is refused.
  struct Case {
    std::string name, hex, expected;
  } cases[] = {
      {"integer keys", "a3" "00" + t("x") + "01" "02" "02" "f6", R"({"accumulated_text":"x","row_count":2,"options":null})"},
      {"byte-string keys", "a2" + b("accumulated_text") + t("x") + b("row_count") + "03",
       R"({"accumulated_text":"x","row_count":3,"options":null})"},
      {"indefinite map and text", "bf" + text + "7f" + t("ab") + t("c") + "ff" + rows + "01" "ff",
       R"({"accumulated_text":"abc","row_count":1,"options":null})"},
      {"array form", "83" + t("x") + "20" "f6", R"({"accumulated_text":"x","row_count":-1,"options":null})"},
      {"tags passed over", "d9d9f7" "a2" + text + "c1" + t("x") + rows + "c2" "07",
       R"({"accumulated_text":"x","row_count":7,"options":null})"},
      {"unknown keys skipped", "a4" + t("foo") + "9f01a1616102ff" + text + t("x") + "03" "f5" + rows + "00",
       R"({"accumulated_text":"x","row_count":0,"options":null})"},
      {"text as valid UTF-8 bytes", "a2" + text + "42c3a9" + rows + "00", R"({"accumulated_text":"é","row_count":0,"options":null})"},
      {"smallest row_count", "a2" + text + "60" + rows + "3a7fffffff",
       R"({"accumulated_text":"","row_count":-2147483648,"options":null})"},
      {"options by position, unknown option keys", "a3" + text + "60" + rows + "00" + opts + "a3" "00" + t("m") + "09" "f5" + t("strategy") + t("Reduce"),
       R"({"accumulated_text":"","row_count":0,"options":{"model":"m","chunk_config":null,"strategy":"reduce"}})"},
      {"options as an array of six", "a3" + text + "60" + rows + "00" + opts + "86" + t("m") + "82" "0a" "14" + t("p") + "a0" "f6" "03",
       R"({"accumulated_text":"","row_count":0,"options":{"model":"m","chunk_config":{"desired_length":10,"max_length":20},"prompt":"p","inference_config":{},"reduction_factor":3}})"},
      // faults
      {"missing row_count", "a1" + text + "60", "!missing field `row_count`"},
      {"missing text", "a1" + rows + "00", "!missing field `accumulated_text`"},
      {"repeated field", "a3" + text + "60" + rows + "00" "00" + t("x"), "!duplicate field `accumulated_text`"},
      {"row_count 2^31", "a2" + text + "60" + rows + "1a80000000",
       "!invalid value: integer `2147483648`, expected i32"},
      {"row_count below -2^31", "a2" + text + "60" + rows + "3a80000000",
       "!invalid value: integer `-2147483649`, expected i32"},
      {"not a record", "05", "!invalid type: integer `5`, expected struct SummarizeTextAggregateState"},
      {"short array", "82" + t("x") + "00",
       "!invalid length 2, expected struct SummarizeTextAggregateState with 3 elements"},
      {"negative key", "a1" "20" "00", "!invalid type: integer `-1`, expected field identifier"},
      {"float key", "a1" "f93c00" "00", "!invalid type: floating point `1.0`, expected field identifier"},
      {"invalid UTF-8 text", "a2" + text + "62c328" + rows + "00", "!invalid UTF-8 at offset 19"},
      {"invalid UTF-8 bytes", "a2" + text + "42c328" + rows + "00", "!invalid value: byte array, expected a string"},
      {"text claims 2^62 bytes", "a2" + text + "7b4000000000000000" + rows + "00", "!EOF while parsing a value at offset 38"},
      {"trailing bytes", initial + "00", "!trailing data at offset 39"},
      {"options without model", "a3" + text + "60" + rows + "00" + opts + "a0", "!missing field `model`"},
      {"unknown strategy", "a3" + text + "60" + rows + "00" + opts + "a2" + t("model") + t("m") + t("strategy") + t("sum"),
       "!unknown variant `sum`, expected `reduce` or `append`"},
      {"negative reduction factor", "a3" + text + "60" + rows + "00" + opts + "a2" + t("model") + t("m") + t("reduction_factor") + "20",
       "!invalid value: integer `-1`, expected u64"},
      {"chunk check", "a3" + text + "60" + rows + "00" + opts + "a2" + t("model") + t("m") + t("chunk_config") + "a1" + t("desired_length") + "00",
       "!Invalid parameters: 'desired_length' must be greater than 0"},
      {"empty input", "", "!EOF while parsing a value at offset 0"},
  };
  // Faults are compared in full, offsets included. Offsets count bytes from the start of the
  // input: in the invalid text row the map head and the key take 18 bytes and the string head one
  // more, so the bad content starts at 19.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.hex), c.expected) << c.name;
}

TEST(SummarizeStateTest, NestingIsBounded) {
  // An unknown key whose value nests arrays: 126 levels inside the state's map read, 127 do not.
  auto doc = [](int levels) {
    std::string arrays;
    // Each 81 opens an array of one element, and the last level is the empty array 80. Two levels
    // give 8180, which is [[]].
    for (int i = 0; i < levels; ++i) arrays += i + 1 < levels ? "81" : "80";
    // The nested value sits under an unknown key. Skipping a value therefore has to count depth
    // just as reading one does, or deep input could exhaust the stack.
    return "a3" + t("x") + arrays + t("accumulated_text") + "60" + t("row_count") + "00";
  };
  // The state's own map is one level, so 126 arrays inside it reach 127 in total, the deepest that
  // is read.
  EXPECT_EQ(decoded(doc(126)), R"({"accumulated_text":"","row_count":0,"options":null})");
  // The first 26 characters are the message up to the offset, which varies with the depth of the
  // input.
  EXPECT_EQ(decoded(doc(127)).substr(0, 26), "!recursion limit exceeded ");
  EXPECT_EQ(decoded(doc(128)).substr(0, 26), "!recursion limit exceeded ");
}

TEST(SummarizeStateTest, EncoderRefusesWhatCouldNotBeReadBack) {
  SummarizeTextAggregateState s{"abc", 1, options_of("m")};
  // Settings nested as deep as JSON allows fit a document of their own, not the state around them.
  json::Value deep = json::Value::array();
  // The loop wraps the starting array 124 times, which makes 125 levels. The maps of the state,
  // its options and the inference settings add three, giving 128 where 127 can be read back.
  for (int i = 0; i < 124; ++i) deep = json::Value::array({deep});
  s.options->inference_config.emplace();
  s.options->inference_config->extra_args = deep;
  auto refused = encode_state(s, SIZE_MAX);
  // An assertion is needed here because the next line takes the error, which exists only after a
  // refusal.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the value nests deeper than 127 levels of arrays and maps and could not be read back");
  // With a shallow value in the same field the state encodes again, which shows that the depth
  // caused the refusal and not the field.
  s.options->inference_config->extra_args = json::Value::array();
  ASSERT_TRUE(encode_state(s, SIZE_MAX));

  // The largest value the server stores bounds the state, the text alone or with its keys.
  const std::size_t whole = encode_state(s, SIZE_MAX)->size();
  // The limit is inclusive: a state of exactly that many bytes is accepted, and one byte less of
  // room is refused.
  EXPECT_TRUE(encode_state(s, whole));
  EXPECT_EQ(encode_state(s, whole - 1).error().message(),
            "the state would take " + std::to_string(whole) +
                " bytes, more than the " + std::to_string(whole - 1) + " bytes of the largest value the server stores");
  // The three bytes named are the length of "abc" alone. When the text by itself exceeds the
  // limit, the message reports the text's size and not that of the whole state.
  EXPECT_EQ(encode_state(s, 2).error().message(),
            "the state would take 3 bytes, more than the 2 bytes of the largest value the server stores");

  // Text that is not UTF-8 (from a database of another encoding) is refused, never stored.
  s.accumulated_text = "\xc3\x28";
  // The byte c3 opens a two-byte character, but 28 is not a continuation byte. The reader would
  // refuse such text, so storing it would leave a state that can't be decoded.
  EXPECT_EQ(encode_state(s, SIZE_MAX).error().message(), "text that is not valid UTF-8 cannot be stored");
}

TEST(SummarizeStateTest, TextInput) {
  // The text reader is lenient in the same way as the byte reader: unknown keys are dropped at
  // each level, an array is read by position, and "APPEND" is taken whatever its case. Repeated
  // keys are refused instead of letting the last one win, and 1.5 is not rounded to a count.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"( {"row_count": 2, "accumulated_text": "x", "zzz": [1, {"a": 2}]} )",
       R"({"accumulated_text":"x","row_count":2,"options":null})"},
      {R"(["x", -3, null])", R"({"accumulated_text":"x","row_count":-3,"options":null})"},
      {R"({"accumulated_text": "\"q\"\\\u0001é", "row_count": 0, "options": {"model": "m", "foo": 1, "inference_config": {"bar": 2, "seed": 7}}})",
       R"({"accumulated_text":"\"q\"\\\u0001é","row_count":0,"options":{"model":"m","chunk_config":null,"inference_config":{"seed":7}}})"},
      {R"({"accumulated_text": "", "row_count": 0, "options": ["m", null, null, null, "APPEND", null]})",
       R"({"accumulated_text":"","row_count":0,"options":{"model":"m","chunk_config":null,"strategy":"append"}})"},
      // refused
      {R"({"accumulated_text": "", "row_count": 0} x)", "!"},
      {R"({"accumulated_text": "", "accumulated_text": "b", "row_count": 0})", "!duplicate field `accumulated_text`"},
      {R"({"accumulated_text": "", "row_count": 0, "options": {"model": "a", "model": "b"}})", "!duplicate field `model`"},
      {R"({"accumulated_text": ""})", "!missing field `row_count`"},
      {R"({"accumulated_text": "", "row_count": 2147483648})", "!invalid value: integer `2147483648`, expected i32"},
      {R"({"accumulated_text": "", "row_count": 1.5})", "!invalid type: floating point `1.5`, expected i32"},
      {R"(["x", 1])", "!invalid length 2, expected struct SummarizeTextAggregateState with 3 elements"},
      {R"({"accumulated_text": "", "row_count": 0, "options": {"model": "m", "chunk_config": {"desired_length": 0}}})",
       "!Invalid parameters: 'desired_length' must be greater than 0"},
  };
  for (const auto& [in, expected] : cases) {
    auto s = state_from_json_text(in);
    // An expected text starting with "!" marks a refusal. The row with a bare "!" checks just that
    // the input is refused, since every message starts with an empty string.
    if (expected.starts_with('!')) {
      ASSERT_FALSE(s) << in;
      // A prefix is enough here, so a message may go on with more detail after the fault. The
      // byte-reader table above compares its messages whole.
      EXPECT_TRUE(s.error().message().starts_with(expected.substr(1))) << in << ": " << s.error().message();
    } else {
      // Asserting before the dereference ends the test at a refused row, where there would be no
      // state to print.
      ASSERT_TRUE(s) << in << ": " << s.error().message();
      EXPECT_EQ(state_to_json_text(*s), expected) << in;
    }
  }
}

TEST(SummarizeTextConfigTest, DebugRendering) {
  SummarizeTextConfig c = options_of("m");
  // Unset options still appear, as None, so the rendering always shows all six fields.
  EXPECT_EQ(c.debug(),
            R"(SummarizeTextConfig { model: "m", chunk_config: None, prompt: None, inference_config: None, strategy: None, reduction_factor: None })");
  // Nested chunk settings show an unset field as a lower-case none, while the outer record writes
  // None and Some(...). The difference is part of the expected text.
  c.chunk_config = *ChunkTextConfig::create(10, std::nullopt);
  c.prompt = "p";
  c.inference_config.emplace();
  // Zero is a set temperature, not a missing one. It must show up, and as the float 0.0.
  c.inference_config->temperature = 0;
  c.strategy = SummarizeTextStrategy::Reduce;
  c.reduction_factor = 4;
  EXPECT_EQ(c.debug(),
            R"(SummarizeTextConfig { model: "m", chunk_config: Some(ChunkTextConfig { desired_length: 10, max_length: none, )"
            R"(overlap_length: none, strategy: none }), prompt: Some("p"), inference_config: Some({"temperature":0.0}), )"
            R"(strategy: Some(Reduce), reduction_factor: Some(4) })");
}

}  // namespace
}  // namespace ovra
