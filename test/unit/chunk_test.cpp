// Chunking options (checks, strict JSON, the lenient CBOR and JSON-text forms of stored states) and
// the two chunkers' construction and prefix arithmetic.
#include "chunk/chunker.hpp"
#include "chunk/config.hpp"
#include "options.hpp"

#include "chunk_config_cbor_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovra {
namespace {

using json::Value;

// Folds both outcomes into one string, the settings written back as JSON or "!" and the error
// message, so that one table can hold accepted and refused inputs. The error's type is lost here
// and needs its own check.
std::string read_strict(std::string_view options) {
  auto c = strict_from_value<ChunkTextConfig>(Value::parse(options));
  if (!c) return "!" + c.error().message();
  return c->to_json().dump();
}

// Rows with two faults fix the order of the checks: {0, 0, 5} also has an overlap that is too
// large but reports the zero length, and {10, 5, 20} reports the maximum before the overlap. The
// bounds are covered too: a maximum equal to the desired length passes, while an overlap must stay
// below it, so 9 of 10 passes and 10 does not.
TEST(ChunkTextConfigTest, NewWithStrategyChecksInOrder) {
  struct Case {
    std::uint64_t desired;
    std::optional<std::uint64_t> max, overlap;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {0, std::nullopt, std::nullopt, "'desired_length' must be greater than 0"},
      {0, 0, 5, "'desired_length' must be greater than 0"},
      {10, 9, std::nullopt, "'max_length' must be greater than or equal to 'desired_length'"},
      {10, 5, 20, "'max_length' must be greater than or equal to 'desired_length'"},
      {10, std::nullopt, 10, "'overlap_length' must be less than 'desired_length'"},
      {10, 10, 9, ""},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1, ""},
  };
  for (const auto& c : cases) {
    auto r = ChunkTextConfig::new_with_strategy(c.desired, c.max, c.overlap, SplitStrategy::ByWords);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the lines below dereference the result.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->max_length, c.max);
      EXPECT_EQ(r->overlap_length, c.overlap);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_TRUE(r.error().is<error::InvalidParameters>());
      EXPECT_EQ(r.error().message(), "Invalid parameters: " + std::string(c.error));
    }
  }
}

TEST(ChunkTextConfigTest, StrictReadingAndWritingBack) {
  // Defaults take part in the checks: {"max_length": 500} is refused because the desired length,
  // left out, is 1000. Fields that are unset are omitted when written back, and null counts as
  // unset for the optional fields but is refused for desired_length. 18446744073709551615 is the
  // largest u64; one more is parsed as a floating point number, hence the wording of that error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", R"({"desired_length":1000})"},
      {R"({"max_length": null, "strategy": null})", R"({"desired_length":1000})"},
      {R"({"desired_length": 100, "strategy": "Chars"})", R"({"desired_length":100,"strategy":"chars"})"},
      {R"({"strategy": "WORDS"})", R"({"desired_length":1000,"strategy":"words"})"},
      {R"({"max_length": 2000})", R"({"desired_length":1000,"max_length":2000})"},
      {R"([100, 200, 10, "words"])", R"({"desired_length":100,"max_length":200,"overlap_length":10,"strategy":"words"})"},
      {"[]", R"({"desired_length":1000})"},
      {R"({"desired_length": 18446744073709551615})", R"({"desired_length":18446744073709551615})"},
      // A failed check is reported before, and instead of, unknown keys.
      {R"({"desired_length": 0, "foo": 1})", "!Invalid parameters: 'desired_length' must be greater than 0"},
      {R"({"desired_length": 10, "foo": 1, "bar": 2})", "!Invalid parameters: unknown field(s) in JSON config: bar, foo"},
      {R"({"max_length": 500})", "!Invalid parameters: 'max_length' must be greater than or equal to 'desired_length'"},
      {R"({"desired_length": 10, "max_length": 5, "overlap_length": 20})",
       "!Invalid parameters: 'max_length' must be greater than or equal to 'desired_length'"},
      {R"({"strategy": "sentences"})", "!unknown variant `sentences`, expected `chars` or `words`"},
      {R"({"strategy": 1})", "!invalid type: integer `1`, expected enum SplitStrategy"},
      {R"({"desired_length": -5})", "!invalid value: integer `-5`, expected u64"},
      {R"({"desired_length": 1.5})", "!invalid type: floating point `1.5`, expected u64"},
      {R"({"desired_length": 1e2})", "!invalid type: floating point `100.0`, expected u64"},
      {R"({"desired_length": "10"})", "!invalid type: string \"10\", expected u64"},
      {R"({"desired_length": null})", "!invalid type: null, expected u64"},
      {R"({"max_length": 18446744073709551616})", "!invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"([100, 200, 10, "words", 1])", "!invalid length 5, expected fewer elements in array"},
      {R"("x")", "!invalid type: string \"x\", expected struct ChunkTextConfig"},
      {"null", "!invalid type: null, expected struct ChunkTextConfig"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(read_strict(in), want) << in;

  // Both messages start with "Invalid parameters: ", so the table above can't tell these errors
  // apart. A check that fails during reading arrives as a JsonError, while unknown keys give
  // InvalidParameters.
  auto bad = strict_from_value<ChunkTextConfig>(Value::parse(R"({"desired_length": 0})"));
  EXPECT_TRUE(bad.error().is<error::JsonError>());
  // The defaults pass the checks, so the reading gets as far as the unknown key.
  auto unknown = strict_from_value<ChunkTextConfig>(Value::parse(R"({"x": 0})"));
  EXPECT_TRUE(unknown.error().is<error::InvalidParameters>());
}

// This reader takes the text itself, not a parsed Value: a parsed object holds one value per key,
// so a repeated key can be seen only in the text. Unlike the strict form it passes over unknown
// keys, but the same length checks still apply.
TEST(ChunkTextConfigTest, JsonTextOfStoredStatesSkipsUnknownKeysAndRefusesRepeatedOnes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"desired_length": 10, "foo": {"bar": 1}})", R"({"desired_length":10})"},
      {R"([5, null, 2])", R"({"desired_length":5,"overlap_length":2})"},
      {R"({"desired_length": 10, "desired_length": 20})", "!duplicate field `desired_length`"},
      {R"({"desired_length": 0})", "!Invalid parameters: 'desired_length' must be greater than 0"},
  };
  for (const auto& [in, want] : cases) {
    auto c = chunk_text_config_from_json_text(in);
    EXPECT_EQ(c ? c->to_json().dump() : "!" + c.error().message(), want) << in;
  }
}

// Two digits make one byte, so "8107" gives 0x81 and 0x07; an odd last digit would be dropped.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(ChunkTextConfigTest, LenientCborFormWrittenByCbor2) {
  for (const auto& c : chunk_config_cbor_cases) {
    const auto bytes = from_hex(c.hex);
    auto r = chunk_text_config_from_cbor(bytes);
    // The fixtures use the same "!" convention for errors as the tables here. For example "8107"
    // is a CBOR array of one element, 7, which fills the first field by position and gives
    // {"desired_length":7}.
    EXPECT_EQ(r ? r->to_json().dump() : "!" + r.error().message(), c.expected) << c.name;
  }
}

// An unset field is printed as none here, whereas to_json leaves it out.
TEST(ChunkTextConfigTest, DebugRenderingNamesTheFourFields) {
  auto c = ChunkTextConfig::new_with_strategy(100, std::nullopt, 10, SplitStrategy::ByWords);
  EXPECT_EQ(c->debug(), "ChunkTextConfig { desired_length: 100, max_length: none, overlap_length: 10, strategy: words }");
}

// Dereferences the result unchecked, so the arguments must be ones that new_with_strategy accepts.
ChunkTextConfig config(std::uint64_t desired, std::optional<std::uint64_t> max, std::optional<std::uint64_t> overlap,
                       std::optional<SplitStrategy> strategy) {
  return *ChunkTextConfig::new_with_strategy(desired, max, overlap, strategy);
}

// The prefix is measured in the strategy's unit and taken off both limits: "abcd" turns 10 and 12
// characters into 6 and 8. Without a maximum, the inner one equals the reduced desired length. An
// unset strategy counts characters, as "abcd" again takes off 4 and not 1. The overlap is checked
// against what remains: 10 - 6 leaves 4, so an overlap of 5 is refused although it suited the full
// 10. A prefix of five words out of five leaves nothing and is refused as well.
TEST(ChunkTextPrefixImplTest, PrefixIsTakenOffTheCapacity) {
  const auto chars = SplitStrategy::ByChars;
  const auto words = SplitStrategy::ByWords;
  struct Case {
    ChunkTextConfig config;
    std::string_view prefix;
    std::uint64_t desired, max;  // the inner chunker's, when built
    std::string_view error;
  } cases[] = {
      {config(10, 12, std::nullopt, chars), "abcd", 6, 8, ""},
      {config(10, std::nullopt, std::nullopt, std::nullopt), "abcd", 6, 6, ""},
      {config(10, std::nullopt, 5, chars), "abcdef", 0, 0, "'overlap_length' must be less than 'desired_length'"},
      {config(5, std::nullopt, std::nullopt, words), "one ", 4, 4, ""},
      {config(5, std::nullopt, std::nullopt, words), "a b c d e ", 0, 0, "'prefix_size' must be less than 'desired_length'"},
      {config(5, std::nullopt, std::nullopt, words), "a b c d e f", 0, 0, "'prefix_size' must be less than 'desired_length'"},
      {config(10, 10, std::nullopt, chars), "", 10, 10, ""},
      {config(10, std::nullopt, std::nullopt, chars), "caf\u00E9 ", 5, 5, ""},  // characters, not bytes
  };
  for (const auto& c : cases) {
    auto p = ChunkTextPrefixImpl::create(c.config, c.prefix);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.prefix;
      EXPECT_TRUE(p.error().is<error::InvalidParameters>());
      EXPECT_EQ(p.error().message(), "Invalid parameters: " + std::string(c.error));
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->chunker().splitter().capacity().desired, c.desired) << c.prefix;
    EXPECT_EQ(p->chunker().splitter().capacity().max, c.max) << c.prefix;
  }
}

// The limit holds for prefix and text together: "Sum: " is one word of the five, which leaves four
// for the text of each chunk.
TEST(ChunkTextPrefixImplTest, EveryChunkIsThePrefixAndAChunkWithinTheMaximum) {
  const std::string text = "one two three four five six seven eight nine ten eleven twelve";
  auto words = ChunkTextPrefixImpl::create(config(5, std::nullopt, std::nullopt, SplitStrategy::ByWords), "Sum: ");
  ASSERT_TRUE(words);
  const auto out = words->chunk(text);
  // Without this the loop below would pass on an empty result.
  ASSERT_FALSE(out.empty());
  for (const auto& c : out) {
    EXPECT_TRUE(c.starts_with("Sum: ")) << c;
    EXPECT_LE(extract::WordSizer{}.size(c), 5u) << c;
  }
  // Empty or blank text gives no chunks at all, not a chunk holding just the prefix.
  EXPECT_TRUE(words->chunk("").empty());
  EXPECT_TRUE(words->chunk(" \n ").empty());

  // An empty prefix changes nothing.
  const auto plain_config = config(12, 20, 3, std::nullopt);
  auto plain = ChunkTextImpl::create(plain_config);
  auto empty = ChunkTextPrefixImpl::create(plain_config, "");
  ASSERT_TRUE(plain && empty);
  const auto a = plain->chunk(text);
  const auto b = empty->chunk(text);
  // The plain chunker returns views and the prefix chunker returns strings, so the views are
  // copied into strings before the comparison.
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end()), b);
}

// A stop ends the cutting with the chunks made so far, each with its prefix.
TEST(ChunkTextPrefixImplTest, AStopEndsTheCutting) {
  // At most four of the 40000 words fit in a chunk beside the prefix, so the full run makes at
  // least 10000 chunks, long enough for a stop to land in the middle.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "word" + std::to_string(i) + " ";
  auto words = ChunkTextPrefixImpl::create(config(5, std::nullopt, std::nullopt, SplitStrategy::ByWords), "Sum: ");
  ASSERT_TRUE(words);
  const auto all = words->chunk(text);
  int asked = 0;
  // The callback lets the first query pass and asks for a stop from the second one on.
  const auto cut = words->chunk(text, [&] { return ++asked > 1; });
  // Besides showing that the stop took effect, this keeps all[i] in range below. The loop then
  // checks that the shortened result is the beginning of the full one, with no chunk altered by
  // the stop.
  ASSERT_LT(cut.size(), all.size());
  for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(cut[i], all[i]);
}

// The whole text is 49 characters, over the limit of 40, while its paragraphs are 14 and 33 and
// fit on their own. The cut therefore falls at the blank line, and the line breaks belong to
// neither chunk.
TEST(ChunkTextImplTest, OverlapAbsentAndZeroAgreeAndTwoParagraphsGiveTwoChunks) {
  const std::string text = "Roses are red.\n\nViolets are blue, sugar is sweet.";
  auto absent = ChunkTextImpl::create(config(40, std::nullopt, std::nullopt, std::nullopt));
  auto zero = ChunkTextImpl::create(config(40, std::nullopt, 0, std::nullopt));
  ASSERT_TRUE(absent && zero);
  EXPECT_EQ(absent->chunk(text), zero->chunk(text));
  EXPECT_EQ(absent->chunk(text),
            (std::vector<std::string_view>{"Roses are red.", "Violets are blue, sugar is sweet."}));
}

}  // namespace
}  // namespace ovra
