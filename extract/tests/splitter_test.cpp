// The splitter's cutting rules pinned on small texts: which boundary kind wins, how a chunk fills
// between the desired and the maximum size, and where the overlap starts.
#include "extract/chunk/splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ovra::extract {
namespace {

constexpr SizeUnit chars = SizeUnit::Chars;
constexpr SizeUnit words = SizeUnit::Words;

struct Golden {
  std::string_view why;
  std::string_view text;
  std::uint64_t desired, max, overlap;
  SizeUnit unit;
  std::vector<std::string_view> chunks;
};

TEST(TextSplitter, GoldenCuts) {
  const Golden cases[] = {
      {"short words, no maximum", "one two three four five six seven", 10, 10, 0, chars,
       {"one two", "three four", "five six", "seven"}},
      {"paragraphs first", "First para here.\n\nSecond para here.", 20, 20, 0, chars,
       {"First para here.", "Second para here."}},
      {"a CR LF pair is one line break; two of them beat one", "A b.\r\n\r\nC d.\r\nE f.", 10, 10, 0, chars,
       {"A b.", "C d.\r\nE f."}},
      {"pieces of one kind are joined up to the desired size", "one\n\ntwo\n\nthree\n\n\nfour", 12, 12, 0, chars,
       {"one\n\ntwo", "three\n\n\nfour"}},
      {"sentences before words", "Short. Another one. Third sentence here.", 20, 20, 0, chars,
       {"Short. Another one.", "Third sentence here."}},
      {"a maximum above the desired size keeps a sentence whole", "Tiny. A sentence that is long.", 8, 30, 0, chars,
       {"Tiny.", "A sentence that is long."}},
      {"without that room, words", "Tiny. A sentence that is long.", 8, 8, 0, chars,
       {"Tiny.", "A", "sentence", "that is", "long."}},
      {"no white space: code points", "abcdefghijklmnopqrstuvwxyz", 10, 10, 0, chars,
       {"abcdefghij", "klmnopqrst", "uvwxyz"}},
      {"CJK words from the dictionary", "\u4e2d\u6587\u5b57\u7b26\u6d4b\u8bd5\u3002\u65e5\u672c\u8a9e\u3002", 5, 5, 0,
       chars, {"\u4e2d\u6587\u5b57\u7b26", "\u6d4b\u8bd5\u3002", "\u65e5\u672c\u8a9e\u3002"}},
      {"an emoji ZWJ sequence stays whole while it fits",
       "\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB", 3, 3, 0, chars,
       {"\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"}},
      {"and is cut at code points when it does not",
       "\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB", 2, 2, 0, chars,
       {"\U0001F469\u200D", "\U0001F4BB", "\U0001F469\u200D", "\U0001F4BB"}},
      {"combining marks stay with their letter", "e\u0301e\u0301e\u0301e\u0301", 3, 3, 0, chars,
       {"e\u0301", "e\u0301", "e\u0301", "e\u0301"}},
      {"Unicode white space is trimmed", "\u00a0 lead and trail \u3000", 30, 30, 0, chars, {"lead and trail"}},
      {"a no-break space joins words", "a\u00a0b c\u00a0d e", 2, 2, 0, words, {"a\u00a0b c\u00a0d", "e"}},
      {"line breaks, then words", "a\r\nb\r\n\r\nc d e f g\n\n\nh", 3, 3, 0, words, {"a\r\nb", "c d e", "f g\n\n\nh"}},
      {"only white space", "   \n\n \r\n\t", 3, 3, 0, chars, {}},
      {"empty", "", 3, 3, 0, chars, {}},
      // Overlap: the earliest boundary of the strongest kind inside the chunk whose rest fits it.
      {"overlap of whole words", "one two three four five six seven eight", 3, 3, 1, words,
       {"one two three", "three four five", "five six seven", "seven eight"}},
      {"overlap falls to graphemes when no word fits it", "one two three four five six seven", 10, 10, 4, chars,
       {"one two", "two three", "hree four", "four five", "five six", "six seven"}},
      {"overlap in a text without white space", "abcdefghijklmnopqrstuvwxyz", 10, 10, 3, chars,
       {"abcdefghij", "hijklmnopq", "opqrstuvwx", "vwxyz"}},
      {"a chunk after an overlap may cross a paragraph break", "p1 a b.\n\np2 c d.\n\np3 e f.", 3, 3, 1, words,
       {"p1 a b.", "b.\n\np2 c", "c d.", "d.\n\np3 e", "e f."}},
      {"no overlap where the white space between leaves no room", "abcd      efgh", 5, 5, 2, chars, {"abcd", "efgh"}},
  };
  for (const auto& c : cases) {
    const TextSplitter splitter({c.desired, c.max}, c.overlap, DynamicSizer::from(c.unit));
    EXPECT_EQ(splitter.chunks(c.text), c.chunks) << c.why;
  }
}

TEST(TextSplitter, ChunksAreViewsOfTheInput) {
  const std::string text = "Alpha beta.\n\nGamma delta epsilon.";
  const TextSplitter splitter({12, 12}, 0, DynamicSizer::from(chars));
  for (std::string_view c : splitter.chunks(text)) {
    EXPECT_GE(c.data(), text.data());
    EXPECT_LE(c.data() + c.size(), text.data() + text.size());
  }
}

// A stop asked for midway ends the split early with the chunks made so far, each as it would be.
TEST(TextSplitter, AStopEndsTheSplitEarly) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "word ";
  const TextSplitter splitter({10, 20}, 0, DynamicSizer::from(chars));
  const auto all = splitter.split(text);
  int asked = 0;
  const auto cut = splitter.split(text, [&] { return ++asked == 5; });
  EXPECT_EQ(asked, 5);
  ASSERT_LT(cut.size(), all.size());
  ASSERT_FALSE(cut.empty());
  for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(cut[i].end, all[i].end);
}

// Capacities far above the desired size once made every chunk rescan the rest of the text; these
// must finish within the test's time limit on a few megabytes.
TEST(TextSplitter, LargeMaximumsStayLinear) {
  std::vector<std::string> texts(3);
  for (int i = 0; i < 100000; ++i) texts[0] += "four words on line\n";
  for (int i = 0; i < 100000; ++i) texts[1] += "some words without an end ";
  texts[2].assign(2'000'000, 'x');
  for (const std::string& text : texts) {
    for (SizeUnit unit : {chars, words}) {
      const TextSplitter splitter({1, 1'000'000}, 0, DynamicSizer::from(unit));
      const auto spans = splitter.split(text);
      ASSERT_FALSE(spans.empty());
      EXPECT_EQ(spans.back().end, text.find_last_not_of(" \n") + 1);
    }
  }
}


// One line-break level per distinct run length once made every cut walk all the levels: runs of
// 1 to 3000 line feeds, four times over (18 MB), took two minutes, past the test's time limit.
// The cut is now linear in the text, which the stop sees: it is asked once per quantum of work,
// and the work stays within a few passes over the text, whatever the number of levels and with
// or without overlap.
TEST(TextSplitter, ManyRunLengthsStayLinear) {
  std::string text;
  for (int rep = 0; rep < 4; ++rep)
    for (int n = 1; n <= 3000; ++n) text.append("x y. ").append(static_cast<std::size_t>(n), '\n');
  for (auto [desired, max, overlap] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{1000, 1000, 0},
                                       {10, 4000, 0}, {1000, 1000, 300}, {3, 3, 1}}) {
    const TextSplitter splitter({desired, max}, overlap, DynamicSizer::from(chars));
    std::uint64_t asked = 0;
    std::size_t count = 0, last_end = 0;
    const bool whole = splitter.each(
        text,
        [&](const Span& s) {
          EXPECT_GT(s.end, last_end);
          last_end = s.end;
          ++count;
        },
        [&] { return ++asked, false; });
    EXPECT_TRUE(whole);
    EXPECT_EQ(last_end, text.find_last_not_of(" \n") + 1);
    EXPECT_LE(asked, 32 * (text.size() / split_work_quantum + 1)) << desired << " " << max << " " << overlap;
  }
}

// The stop is asked by work done, not by chunks: a text that makes one chunk is stopped midway,
// and each() says so.
TEST(TextSplitter, AStopIsAskedWithinOneChunk) {
  std::string text;
  for (int i = 0; i < 400000; ++i) text += "word ";
  const TextSplitter splitter({100'000'000, 100'000'000}, 0, DynamicSizer::from(words));
  int asked = 0, taken = 0;
  EXPECT_FALSE(splitter.each(text, [&](const Span&) { ++taken; }, [&] { return ++asked == 1; }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(splitter.split(text).size(), 1u);
}

}  // namespace
}  // namespace ovra::extract
