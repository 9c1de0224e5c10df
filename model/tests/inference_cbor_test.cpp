// Generation settings in CBOR: what the reader accepts and refuses (with the condition and its byte
// offset), what the writer writes, and that writing then reading gives the settings back.
#include "model/config/inference_cbor.hpp"
#include "common/cbor/json_value.hpp"
#include "cbor_bytes.hpp"
#include "random_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace cbor_bytes;
using ovra::cbor::Condition;
using ovra::json::Value;
using ovra::model::decode_inference_config;
using ovra::model::encode_inference_config;
using ovra::model::InferenceConfig;
using ovra::model::MaxTokensFormat;
using ovra::model::ToolChoice;
using ovra::model::ToolDef;

// The reader tells these apart: null leaves an optional setting unset, while undefined is passed
// on to the field, so a string or boolean refuses it and a free value keeps it as null. Error
// messages call both null.
const Bytes null = hex("f6"), undefined = hex("f7");

// The settings as JSON (what was read), or the failure's message.
std::string read(const Bytes& b) {
  // One string for both outcomes lets a table row be checked with a single comparison. Object keys
  // come out sorted, not in the order read: a system_prompt given before seed is still printed
  // after it.
  auto c = decode_inference_config(b);
  return c ? ovra::json::to_value(*c).dump() : "error: " + c.error().message();
}

// With a key of up to 23 bytes the value starts at 2 plus the key's length: one byte for the map
// head and one for the text head. For max_tokens_format that is 2 + 17 = 19, the offset expected
// in several rows below.
Bytes map1(std::string_view key, const Bytes& value) { return cat({hex("a1"), tx(key), value}); }

struct Case {
  const char* what;
  Bytes input;
  const char* expected;  // the settings read, as JSON, or "error: " and the message
};

TEST(InferenceCbor, RecordRules) {
  // Twenty one-pair maps, each under the key "k", around a 1. The reader has to skip all of it as
  // the value of an unknown key and still find the seed behind it.
  Bytes deep = repeat(hex("a1 61 6b"), 20);
  deep.push_back(0x01);
  // Integer keys are field positions from 0: 00 is system_prompt, 05 seed and 07 repeat_last_n,
  // while 0d, or 13, is past the last field and its value is skipped. The array form needs exactly
  // 13 elements. In the row with 14, the head and 13 nulls fill offsets 0 to 13, so the extra
  // element is trailing data at 14. In "positional fields" the prompt, 0.5 and six nulls take
  // positions 0 to 7, which puts the true at 8, thinking.
  const Case cases[] = {
      {"empty map", hex("a0"), "{}"},
      {"null is unset", map1("seed", null), "{}"},
      {"keys by position", cat({hex("a2 00"), tx("p"), hex("05 07")}), R"({"seed":7,"system_prompt":"p"})"},
      {"keys as byte strings", cat({hex("a2"), by("seed"), hex("07"), by("thinking"), hex("f5")}),
       R"({"seed":7,"thinking":true})"},
      {"mixed key forms", cat({hex("a2"), by("max_tokens"), hex("18 64 07 00")}),
       R"({"max_tokens":100,"repeat_last_n":0})"},
      {"position 13 is unknown", hex("a1 0d 01"), "{}"},
      {"unknown key with a deep value", cat({hex("a2"), tx("zzz"), deep, tx("seed"), hex("01")}),
       R"({"seed":1})"},
      {"indefinite map", cat({hex("bf"), tx("seed"), hex("02 ff")}), R"({"seed":2})"},
      {"duplicate", cat({hex("a2"), tx("seed"), null, tx("seed"), hex("01")}),
       "error: duplicate field `seed`"},
      {"duplicate by position", cat({hex("a2"), tx("seed"), hex("01 05 01")}),
       "error: duplicate field `seed`"},
      {"13 nulls", cat({hex("8d"), repeat(null, 13)}), "{}"},
      {"12 elements", cat({hex("8c"), repeat(null, 12)}),
       "error: invalid length 12, expected struct InferenceConfig with 13 elements"},
      {"14 elements", cat({hex("8e"), repeat(null, 14)}), "error: trailing data at offset 14"},
      {"indefinite, 13", cat({hex("9f"), repeat(null, 13), hex("ff")}), "{}"},
      {"indefinite, 14", cat({hex("9f"), repeat(null, 14), hex("ff")}), "error: trailing data at offset 14"},
      {"positional fields",
       cat({hex("8d"), tx("p"), hex("f9 3800"), repeat(null, 6), hex("f5"), repeat(null, 4)}),
       R"({"system_prompt":"p","temperature":0.5,"thinking":true})"},
      {"not a record", hex("07"), "error: invalid type: integer `7`, expected struct InferenceConfig"},
      {"null settings", null, "error: invalid type: null, expected struct InferenceConfig"},
      {"key of a bad kind", hex("a1 20 01"), "error: invalid type: integer `-1`, expected field identifier"},
      {"float key", hex("a1 f9 3c00 01"),
       "error: invalid type: floating point `1.0`, expected field identifier"},
      {"huge negative key", hex("a1 3b ffffffffffffffff 01"),
       "error: invalid type: integer `-18446744073709551616`, expected field identifier"},
      {"undefined string", map1("system_prompt", undefined), "error: invalid type: null, expected a string"},
      {"undefined bool", map1("thinking", undefined), "error: invalid type: null, expected a boolean"},
      {"byte string prompt", map1("system_prompt", by("hi")), R"({"system_prompt":"hi"})"},
      {"bad bytes prompt", map1("system_prompt", hex("42 ff fe")),
       "error: invalid value: byte array, expected a string"},
      {"string for temperature", map1("temperature", tx("hot")),
       "error: invalid type: string \"hot\", expected f64"},
      {"integer temperature", map1("temperature", hex("01")), R"({"temperature":1.0})"},
      {"negative temperature", map1("temperature", hex("20")), R"({"temperature":-1.0})"},
      {"single float", map1("top_p", hex("fa 3f000000")), R"({"top_p":0.5})"},
      {"double float", map1("top_p", hex("fb 3fb999999999999a")), R"({"top_p":0.1})"},
      {"narrowed penalty", map1("repeat_penalty", hex("fb 3ff199999999999a")),
       R"({"repeat_penalty":1.100000023841858})"},
      {"negative seed", map1("seed", hex("24")), "error: invalid value: integer `-5`, expected u64"},
      {"huge negative seed", map1("seed", hex("3b ffffffffffffffff")),
       "error: invalid value: integer `-18446744073709551616`, expected u64"},
      {"float max_tokens", map1("max_tokens", hex("f9 3c00")),
       "error: invalid type: floating point `1.0`, expected u64"},
      {"infinite max_tokens", map1("max_tokens", hex("f9 7c00")),
       "error: invalid type: floating point `inf`, expected u64"},
      {"tools not an array", map1("tools", hex("a0")), "error: invalid type: map, expected a sequence"},
      {"tools undefined", map1("tools", undefined), "error: invalid type: null, expected a sequence"},
      {"tool not a record", map1("tools", hex("81 07")),
       "error: invalid type: integer `7`, expected struct ToolDef"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.what;
}

TEST(InferenceCbor, TokenLimitFormat) {
  // The variants have the indexes 0 legacy, 1 default and 2 both. A name or index may stand alone,
  // be the key of a one-pair map, or be the first of two array elements, with null or undefined as
  // the other part. The map is known by its head a1: the longer head b8 01 for the same map is
  // refused. Wrong array lengths are reported at 19, where the array begins. In "bad bytes" the
  // stray ff appears in the message as U+FFFD.
  const Case cases[] = {
      {"text", map1("max_tokens_format", tx("both")), R"({"max_tokens_format":"both"})"},
      {"bytes", map1("max_tokens_format", by("both")), R"({"max_tokens_format":"both"})"},
      {"index", map1("max_tokens_format", hex("02")), R"({"max_tokens_format":"both"})"},
      {"map", map1("max_tokens_format", cat({hex("a1"), tx("both"), null})),
       R"({"max_tokens_format":"both"})"},
      {"map with undefined", map1("max_tokens_format", cat({hex("a1 01"), undefined})),
       R"({"max_tokens_format":"default"})"},
      {"array", map1("max_tokens_format", cat({hex("82"), tx("both"), null})),
       R"({"max_tokens_format":"both"})"},
      {"indefinite array", map1("max_tokens_format", cat({hex("9f"), tx("both"), undefined, hex("ff")})),
       R"({"max_tokens_format":"both"})"},
      {"capital", map1("max_tokens_format", tx("Both")),
       "error: unknown variant `Both`, expected one of `legacy`, `default`, `both`"},
      {"bad bytes", map1("max_tokens_format", hex("42 62 ff")),
       "error: unknown variant `b\xEF\xBF\xBD`, expected one of `legacy`, `default`, `both`"},
      {"index 3", map1("max_tokens_format", hex("03")),
       "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"one-element array", map1("max_tokens_format", cat({hex("81"), tx("both")})),
       "error: wrong number of elements in an enum array at offset 19"},
      {"three-element array", map1("max_tokens_format", cat({hex("83"), tx("both"), null, null})),
       "error: wrong number of elements in an enum array at offset 19"},
      {"indefinite, one element", map1("max_tokens_format", cat({hex("9f"), tx("both"), hex("ff")})),
       "error: wrong number of elements in an enum array at offset 19"},
      {"value in the map", map1("max_tokens_format", cat({hex("a1"), tx("both"), hex("01")})),
       "error: invalid type: integer `1`, expected unit variant"},
      {"two-byte map head", map1("max_tokens_format", cat({hex("b8 01"), tx("both"), null})),
       "error: invalid type: map, expected variant identifier"},
      {"boolean", map1("max_tokens_format", hex("f5")),
       "error: invalid type: boolean `true`, expected variant identifier"},
      {"undefined", map1("max_tokens_format", undefined),
       "error: invalid type: null, expected variant identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.what;
}

TEST(InferenceCbor, ToolsAndToolChoice) {
  // Enough for a tool choice, which needs only the name, but not for a tool: the "no parameters"
  // row uses it to get the missing field error.
  const Bytes function_f = cat({hex("a1"), tx("name"), tx("f")});
  const Bytes specific = cat({hex("a2"), tx("type"), tx("function"), tx("function"), function_f});
  // A well-formed item that is neither a mode nor a complete specific choice gets this one
  // message, and the detail, such as a duplicated type, is not reported.
  const char* mismatch = "error: data did not match any variant of untagged enum ToolChoice";
  // Null is treated by field: a null description is left out, while parameters must be present and
  // a null or undefined there is kept as null. In "truncated choice" the input is 1 + 12 + 1 + 5 =
  // 19 bytes long, which is the offset reported. The "null type" row also has an empty function,
  // but type comes first and gives the error.
  const Case cases[] = {
      {"mode", map1("tool_choice", tx("auto")), R"({"tool_choice":"auto"})"},
      {"mode as bytes", map1("tool_choice", by("none")), R"({"tool_choice":"none"})"},
      {"specific", map1("tool_choice", specific),
       R"({"tool_choice":{"function":{"name":"f"},"type":"function"}})"},
      {"specific by position, extra key",
       map1("tool_choice",
            cat({hex("a3 00"), tx("function"), hex("01 81"), tx("f"), tx("strict"), hex("f5")})),
       R"({"tool_choice":{"function":{"name":"f"},"type":"function"}})"},
      {"tagged mode", map1("tool_choice", cat({hex("c0"), tx("auto")})), R"({"tool_choice":"auto"})"},
      {"integer", map1("tool_choice", hex("07")), mismatch},
      {"array", map1("tool_choice", cat({hex("82"), tx("function"), function_f})), mismatch},
      {"type only", map1("tool_choice", cat({hex("a1"), tx("type"), tx("function")})), mismatch},
      {"duplicate inside",
       map1("tool_choice",
            cat({hex("a3"), tx("type"), tx("x"), tx("type"), tx("y"), tx("function"), function_f})),
       mismatch},
      {"undefined", map1("tool_choice", undefined), mismatch},
      {"bad bytes mode", map1("tool_choice", hex("41 ff")), mismatch},
      // A fault of the document inside the choice is reported as itself.
      {"truncated choice", cat({hex("a1"), tx("tool_choice"), hex("a2"), tx("type")}),
       "error: EOF while parsing a value at offset 19"},
      {"tool",
       map1("tools", cat({hex("81 a2"), tx("type"), tx("function"), tx("function"), hex("a2"), tx("name"),
                          tx("f"), tx("parameters"), null})),
       R"({"tools":[{"function":{"name":"f","parameters":null},"type":"function"}]})"},
      {"positional tool",
       map1("tools", cat({hex("81 82"), tx("function"), hex("83"), tx("f"), tx("d"), hex("a0")})),
       R"({"tools":[{"function":{"description":"d","name":"f","parameters":{}},"type":"function"}]})"},
      {"undefined parameters",
       map1("tools", cat({hex("81 82"), tx("function"), hex("83"), tx("f"), null, undefined})),
       R"({"tools":[{"function":{"name":"f","parameters":null},"type":"function"}]})"},
      {"no parameters",
       map1("tools", cat({hex("81 a2"), tx("type"), tx("function"), tx("function"), function_f})),
       "error: missing field `parameters`"},
      {"empty function",
       map1("tools", cat({hex("81 a2"), tx("type"), tx("function"), tx("function"), hex("a0")})),
       "error: missing field `name`"},
      {"no type", map1("tools", cat({hex("81 a1"), tx("function"), hex("83"), tx("f"), null, null})),
       "error: missing field `type`"},
      {"null type", map1("tools", cat({hex("81 a2"), tx("type"), null, tx("function"), hex("a0")})),
       "error: invalid type: null, expected a string"},
      {"short function", map1("tools", cat({hex("81 82"), tx("function"), hex("82"), tx("f"), null})),
       "error: invalid length 2, expected struct ToolFunctionDef with 3 elements"},
      {"short tool", map1("tools", cat({hex("81 81"), tx("function")})),
       "error: invalid length 1, expected struct ToolDef with 2 elements"},
      {"empty list", map1("tools", hex("80")), R"({"tools":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.what;
}

TEST(InferenceCbor, FreeValuesAndTags) {
  // Infinity becomes null in a free value, and a repeated key keeps its last value, where a
  // repeated settings field is an error. Text chunks are joined before the UTF-8 check, so c3 and
  // a9 in separate chunks make é. CBOR stores a negative number as -1 - n: 3b 7fffffffffffffff is
  // -2^63, the lowest signed 64-bit integer, and 3b 8000000000000000 is one below it and refused.
  const Case cases[] = {
      {"self-described", cat({hex("d9 d9f7"), map1("seed", hex("01"))}), R"({"seed":1})"},
      {"tag on a value", map1("seed", hex("c1 01")), R"({"seed":1})"},
      {"undefined free value", map1("extra_args", undefined), R"({"extra_args":null})"},
      {"null free value", map1("extra_args", null), "{}"},
      {"native items",
       map1("extra_args", cat({hex("a4"), tx("a"), hex("20"), tx("b"), hex("f9 7c00"), tx("c"),
                               hex("82 f4 f7"), tx("d"), hex("7f 61 c3 62 a9 61 ff")})),
       R"({"extra_args":{"a":-1,"b":null,"c":[false,null],"d":"éa"}})"},
      {"repeated key", map1("response_format", cat({hex("a2"), tx("k"), hex("01"), tx("k"), hex("02")})),
       R"({"response_format":{"k":2}})"},
      {"integer key", map1("extra_args", hex("a1 01 02")),
       "error: invalid type: integer `1`, expected a string key"},
      {"byte string", map1("extra_args", hex("81 41 00")),
       "error: invalid type: byte array, expected any valid JSON value"},
      {"too negative", map1("extra_args", hex("3b 8000000000000000")), "error: JSON number out of range"},
      {"lowest integer", map1("extra_args", hex("3b 7fffffffffffffff")),
       R"({"extra_args":-9223372036854775808})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.what;

  // Inside a document, a null where settings may stand is no settings.
  const Bytes doc = cat({hex("82 f6"), map1("seed", hex("01"))});
  ovra::cbor::Reader r(doc);
  r.item([&](const ovra::cbor::Head& h) {
    auto level = r.enter(h);
    // The two calls read the array's two elements in turn, so their order matters: the first takes
    // the null and the second the map.
    EXPECT_EQ(ovra::model::cbor_form::read_optional_inference_config(r), std::nullopt);
    EXPECT_EQ(ovra::model::cbor_form::read_optional_inference_config(r)->seed, 1u);
  });
  r.expect_end();

  // Undefined is kept as a present null, written as null, and null reads as unset.
  auto c = decode_inference_config(map1("extra_args", undefined));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->extra_args, Value());
  // A present null does not survive writing and reading: it comes back unset, as the "null free
  // value" row shows.
  EXPECT_EQ(*encode_inference_config(*c), map1("extra_args", null));
}

TEST(InferenceCbor, DocumentFaults) {
  // An end of input is reported at the input's length, not where the cut item began: a1 05 1b 00
  // 00 is 5 bytes and fails at 5, though the cut integer starts at 2. A bad head is reported at
  // its own offset, and invalid UTF-8 at the bad byte: in a1 63 61 ff the ff is at 3. Forged
  // lengths fail like other cut input: the tools array has its head at 7, and its 9 bytes end at
  // 16.
  const Case cases[] = {
      {"nothing", {}, "error: EOF while parsing a value at offset 0"},
      {"map cut short", hex("a2 00"), "error: EOF while parsing a value at offset 2"},
      {"argument cut short", hex("a1 05 1b 0000"), "error: EOF while parsing a value at offset 5"},
      {"indefinite map cut", cat({hex("bf"), tx("seed"), hex("01")}),
       "error: EOF while parsing a map at offset 7"},
      {"indefinite array cut", hex("a1 0a 9f"), "error: EOF while parsing an array at offset 3"},
      {"invalid utf-8", hex("a1 63 61 ff 62 01"), "error: invalid UTF-8 at offset 3"},
      {"utf-8 across chunks", cat({hex("a1 00 7f 61 c3 61 a9 ff")}), R"({"system_prompt":"é"})"},
      {"chunk of another kind", hex("a1 00 7f 41 61 ff"), "error: unexpected code at offset 3"},
      {"break as an item", hex("a1 05 ff"), "error: unexpected code at offset 2"},
      {"reserved info", hex("a1 05 1c"), "error: unassigned type at offset 2"},
      {"indefinite integer", hex("a1 05 1f"), "error: unassigned type at offset 2"},
      {"indefinite tag", hex("df 00"), "error: unassigned type at offset 0"},
      {"low simple value", hex("a1 05 e0"), "error: unassigned type at offset 2"},
      {"simple value in a byte", hex("a1 05 f8 20"), "error: unassigned type at offset 2"},
      {"after double", hex("a1 05 fc"), "error: unassigned type at offset 2"},
      {"trailing item", hex("a0 00"), "error: trailing data at offset 1"},
      // A forged length is found as the end of input before anything is copied or reserved.
      {"forged text length", cat({hex("a1 00 7b 0000000100000000")}),
       "error: EOF while parsing a value at offset 11"},
      {"forged array length", map1("tools", hex("9b 0000000100000000")),
       "error: EOF while parsing a value at offset 16"},
      {"forged map length", hex("bb ffffffffffffffff"), "error: EOF while parsing a value at offset 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.what;
}

// Parameters nested `depth` containers deep inside one tool.
InferenceConfig with_parameters_depth(int depth) {
  // Starts from the integer 1 and wraps it once per step, so depth 2 gives [[1]] and depth 0 a
  // bare 1.
  Value v = 1;
  for (int i = 0; i < depth; ++i) v = Value::array({v});
  InferenceConfig c;
  c.tools = std::vector<ToolDef>{{"function", {"f", std::nullopt, v}}};
  return c;
}

TEST(InferenceCbor, NestingBudget) {
  // Settings map, tool list, tool, function: the parameters' containers start at level 5, and at
  // most 127 levels nest.
  auto deepest = encode_inference_config(with_parameters_depth(123));
  ASSERT_TRUE(deepest);
  auto back = decode_inference_config(*deepest);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, with_parameters_depth(123));

  // One level more is refused when written, so no unreadable state is ever stored...
  auto refused = encode_inference_config(with_parameters_depth(124));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the value nests deeper than 127 levels of arrays and maps and could not be read back");

  // ...and refused by the reader when made by hand; tags count as levels too.
  Bytes hand = *deepest;
  const std::size_t at = hand.size() - 1;  // the innermost 1
  // 0x81 opens an array of one, so the 1 becomes [1] and the nesting reaches 128. Nothing else has
  // to change: the containers give their counts up front and have no closing bytes, and the outer
  // counts stay the same.
  hand.insert(hand.begin() + static_cast<std::ptrdiff_t>(at), 0x81);
  auto deep = decode_inference_config(hand);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().condition(), Condition::RecursionLimitExceeded);
  // Starts again from the unchanged bytes, so that the tag alone is the extra level. 0xc0 is a tag
  // head and applies to the item after it, the 1.
  hand = *deepest;
  hand.insert(hand.begin() + static_cast<std::ptrdiff_t>(at), 0xc0);
  EXPECT_EQ(decode_inference_config(hand).error().condition(), Condition::RecursionLimitExceeded);

  // Inside a document, the writer counts the containers already open around the settings.
  std::vector<std::uint8_t> out;
  // Two containers count as open already, so 2 + 4 + 122 = 128 is too deep, though the same
  // settings alone would reach only 126. The writer throws, where encode_inference_config returns
  // the error.
  ovra::cbor::Writer w(out, 2);
  EXPECT_THROW(ovra::model::cbor_form::write_inference_config(w, with_parameters_depth(122)),
               ovra::cbor::Error);
}

TEST(InferenceCbor, WrittenForm) {
  InferenceConfig c;
  EXPECT_EQ(*encode_inference_config(c), hex("a0"));
  // Floats go out in the shortest of half, single and double precision that holds the value
  // exactly: 0.5 fits a half, while 0.1 has no exact shorter form and takes all eight bytes.
  c.temperature = 0.5;
  EXPECT_EQ(*encode_inference_config(c), cat({hex("a1"), tx("temperature"), hex("f9 3800")}));
  c.temperature = 0.1;
  EXPECT_EQ(*encode_inference_config(c), cat({hex("a1"), tx("temperature"), hex("fb 3fb999999999999a")}));
  c.temperature = 100000.0;  // past half precision, exact in single
  EXPECT_EQ(*encode_inference_config(c), cat({hex("a1"), tx("temperature"), hex("fa 47c35000")}));
  c.temperature = 5.960464477539063e-08;  // the smallest half subnormal
  EXPECT_EQ(*encode_inference_config(c), cat({hex("a1"), tx("temperature"), hex("f9 0001")}));
  c.temperature = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(*encode_inference_config(c), cat({hex("a1"), tx("temperature"), hex("f9 fc00")}));

  c = {};
  // The field is a float, so 1.1f is exact in single precision and is written with the head fa,
  // not as a double.
  c.repeat_penalty = 1.1f;
  c.seed = 1599222198345926291u;
  c.max_tokens_format = MaxTokensFormat::Default;
  // An empty list counts as set, so it is written, as 80.
  c.tools = std::vector<ToolDef>{};
  c.tool_choice = ToolChoice::specific("function", "f");
  // Fields come out in a fixed order, not the order assigned above: max_tokens_format and seed
  // precede repeat_penalty. The head a5 counts only the five that are set.
  EXPECT_EQ(*encode_inference_config(c),
            cat({hex("a5"), tx("max_tokens_format"), tx("default"), tx("seed"), hex("1b 1631941dc9540693"),
                 tx("repeat_penalty"), hex("fa 3f8ccccd"), tx("tools"), hex("80"), tx("tool_choice"),
                 hex("a2"), tx("type"), tx("function"), tx("function"), hex("a1"), tx("name"), tx("f")}));

  // Free values: objects in key order, integers by sign, floats shortest.
  c = {};
  // The text gives b first, but a is written first. 1.5 is f9 3e00, -2 is stored as -1 - 1 and so
  // becomes 21, and 3 is 03.
  c.extra_args = Value::parse(R"({"b": [1.5, -2, 3], "a": null})");
  EXPECT_EQ(*encode_inference_config(c), cat({hex("a1"), tx("extra_args"), hex("a2"), tx("a"), hex("f6"),
                                              tx("b"), hex("83 f9 3e00 21 03")}));

  // Text that is not UTF-8 could not be read back.
  c = {};
  c.system_prompt = "bad \xff";
  EXPECT_FALSE(encode_inference_config(c));
}

TEST(InferenceCbor, EveryHalfPrecisionPatternReadsAndWritesBack) {
  // All 65536 patterns as a temperature, checked against the format's own formula: finite values
  // are written back in the same three bytes; infinities and NaNs, which the text form would write
  // as null, are refused.
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const Bytes doc =
        cat({hex("a1"), tx("temperature"),
             Bytes{0xf9, static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)}});
    auto c = decode_inference_config(doc);
    // Five exponent bits and ten mantissa bits follow the sign. For 0x3800 the exponent is 14 and
    // the mantissa 0, so want becomes 1024 * 2^(14 - 25) = 0.5.
    const int exponent = static_cast<int>((bits >> 10) & 0x1f), mantissa = static_cast<int>(bits & 0x3ff);
    // Exponent 31 holds the infinities and NaNs, 2048 of the patterns. They must skip the checks
    // below, which read settings that a failed decode does not have.
    if (exponent == 31) {
      ASSERT_FALSE(c) << bits;
      continue;
    }
    ASSERT_TRUE(c) << bits;
    // Exponent 0 means zero or a subnormal, which has no implied leading bit, hence no + 1024 and
    // the fixed scale: pattern 0x0001 gives 2^-24.
    double want = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(mantissa + 1024, exponent - 25);
    if (bits & 0x8000) want = -want;
    const double got = *c->temperature;
    ASSERT_EQ(got, want) << bits;
    // 0.0 == -0.0 holds, so the comparison above cannot catch a lost sign on pattern 0x8000.
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << bits;
    // Comparing bytes, not values, shows that the writer picks the half form for each finite
    // pattern.
    ASSERT_EQ(*encode_inference_config(*c), doc) << bits;
  }
  // Just past what half precision holds: single precision.
  const struct {
    double value;
    const char* written;
  } edges[] = {
      {65504.0, "f9 7bff"},                   // the largest half
      {65505.0, "fa 477fe100"},               // beyond it, exact in single
      {std::ldexp(1.0, -25), "fa 33000000"},  // below the smallest half subnormal
      {std::ldexp(3.0, -25), "fa 33c00000"},  // between two half subnormals
  };
  // 65504 is 2047 * 32, while 65505 needs 16 significant bits and a half holds 11. The last two
  // values lie off the grid of 2^-24 steps on which half subnormals sit: 2^-25 is half a step, and
  // 3 * 2^-25 is one and a half.
  for (const auto& e : edges) {
    InferenceConfig c;
    c.temperature = e.value;
    EXPECT_EQ(*encode_inference_config(c), cat({hex("a1"), tx("temperature"), hex(e.written)})) << e.value;
  }
}

TEST(InferenceCbor, WriteThenReadIsTheIdentity) {
  // The fixed seed gives the generator the same sequence in each run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 2000; ++i) {
    InferenceConfig c = random_settings::random_settings(rng);
    auto bytes = encode_inference_config(c);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = decode_inference_config(*bytes);
    ASSERT_TRUE(back) << back.error().message() << " in " << to_hex(*bytes);
    // This holds only for settings that can come back equal, so the random ones must not include a
    // present but null extra_args, which reads as unset, or an infinite temperature, which the
    // reader refuses.
    ASSERT_EQ(*back, c) << ovra::json::to_value(c).dump() << " vs " << ovra::json::to_value(*back).dump();
    // The JSON form gives the same settings back too.
    auto from_json = ovra::json::from_value<InferenceConfig>(ovra::json::to_value(c));
    ASSERT_TRUE(from_json);
    ASSERT_EQ(*from_json, c);
  }
}

}  // namespace
