// The tokenizer on small hand-written files: what a broken file says, hostile patterns, the case
// mapping, byte decoding, truncation and the per-call padding. Agreement with the reference library
// on trained files is the peer test's (test/peers/tokenizer_vs_reference.py).
#include "model/tokenizer/tokenizer.hpp"

#include "runtime/host/hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace {

using ovra::model::tokenizer::Direction;
using ovra::model::tokenizer::Encoding;
using ovra::model::tokenizer::PaddingParams;
using ovra::model::tokenizer::Tokenizer;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A token's id is its position in `tokens`, so the order of a caller's list fixes the ids its test
// expects. The list must hold `[UNK]`, which is named as the unknown token whether or not it is
// there; `unk_missing` below relies on that to get a refusal.
json wordpiece_model(std::vector<std::string> tokens) {
  json vocab = json::object();
  for (std::size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  return {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100}, {"vocab", vocab}};
}

// `normalized` false has the content matched on the raw text, so a lowercasing normalizer cannot
// turn `[CLS]` into `[cls]` before it is recognized.
json special_token(std::uint32_t id, const char* content) {
  return {{"id", id}, {"content", content}, {"special", true}, {"normalized", false}, {"lstrip", false}, {"rstrip", false},
          {"single_word", false}};
}

// A small BERT-shaped file.
json bert_file() {
  // The vocabulary gives `[PAD]` 0, `[UNK]` 1, `[CLS]` 2, `[SEP]` 3, `hello` 4, `world` 5, `##s`
  // 6, `a` 7, `b` 8, `c` 9 and `!` 10. The ids in the post-processor and in the added tokens
  // repeat these positions by hand, and the tests below spell them out, so a new token belongs at
  // the end of the list.
  return {{"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"model", wordpiece_model({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "##s", "a", "b", "c", "!"})},
          {"post_processor",
           {{"type", "BertProcessing"}, {"sep", json::array({"[SEP]", 3})}, {"cls", json::array({"[CLS]", 2})}}},
          {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
          {"added_tokens", {special_token(0, "[PAD]"), special_token(1, "[UNK]"), special_token(2, "[CLS]"), special_token(3, "[SEP]")}}};
}

// For files that are meant to load: a refusal is reported as a test failure. Tests that expect a
// refusal call `from_json` themselves.
Tokenizer load(const json& j) {
  auto t = Tokenizer::from_json(j.dump());
  if (!t) ADD_FAILURE() << t.error().message();
  return std::move(*t);
}

TEST(TokenizerFile, BrokenFilesSayWhatIsWrong) {
  json bad_merges_blank = {{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}}, {"merges", {"a b c"}}}}};
  json merge_out_of_vocab = {{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}}}, {"merges", {"a x"}}}}};
  // The explicit `json::array` calls are needed: nlohmann turns a braced list of pairs that start
  // with a string into an object, so plain braces would give {"a": "b"} instead of a list holding
  // one merge. This is also the pair form of a merge, where the cases above use the
  // blank-separated form.
  json merge_makes_unknown = {{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}}}, {"merges", json::array({json::array({"a", "b"})})}}}};
  json unknown_normalizer = bert_file();
  unknown_normalizer["normalizer"] = {{"type", "Nmt"}};
  json unknown_pre = bert_file();
  unknown_pre["pre_tokenizer"] = {{"type", "UnicodeScripts"}};
  json unknown_decoder = bert_file();
  unknown_decoder["decoder"] = {{"type", "CTC"}};
  json unknown_processor = bert_file();
  unknown_processor["post_processor"] = {{"type", "Whatever"}};
  json bad_regex = bert_file();
  bad_regex["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}};
  json bad_charsmap = bert_file();
  bad_charsmap["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "!!!"}};
  json short_charsmap = bert_file();
  short_charsmap["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAAQA=="}};
  json charsmap_not_utf8 = bert_file();
  charsmap_not_utf8["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "BAAAAAAAAAD/"}};
  json unk_missing = {{"model", wordpiece_model({"a"})}};
  // The vocabulary has one piece, so 0 is the one id that would be in range.
  json unigram_bad_unk = {{"model", {{"type", "Unigram"}, {"unk_id", 5}, {"vocab", json::array({json::array({"a", -1.0})})}}}};
  json dropout = {{"model", {{"type", "BPE"}, {"dropout", 0.1}, {"vocab", {{"a", 0}}}, {"merges", json::array()}}}};
  json bad_truncation = bert_file();
  bad_truncation["truncation"] = {{"max_length", 8}, {"strategy", "OnlySecond"}};
  // The brackets balance, so this is well-formed JSON and its depth of 200 is the one thing to
  // refuse.
  std::string deep = std::string(200, '[') + std::string(200, ']');

  // `message` is matched as a substring, which leaves out wording that is not the tokenizer's own,
  // such as the JSON parser's account of a syntax error. Merges are counted from 1 in these
  // messages.
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"not JSON", "{\"model\":", "tokenizer.json: "},
      {"nesting beyond the bound", deep, "recursion limit exceeded"},
      {"no model", "{}", "missing `model`"},
      {"unknown model type", R"({"model": {"type": "Wordlevel", "vocab": {}}})", "unsupported model type `Wordlevel`"},
      {"missing vocabulary", R"({"model": {"type": "WordPiece"}})", "model WordPiece: missing vocabulary"},
      {"missing merges", R"({"model": {"type": "BPE", "vocab": {"a": 0}}})", "model BPE: missing merges"},
      {"merge not two tokens", bad_merges_blank.dump(), "merge 1 is not two tokens separated by one blank"},
      {"merge token out of vocabulary", merge_out_of_vocab.dump(), "merge 1 names `x`, which is not in the vocabulary"},
      {"merge result out of vocabulary", merge_makes_unknown.dump(), "merge 1 makes `ab`, which is not in the vocabulary"},
      {"unknown token not in vocabulary", unk_missing.dump(), "the unknown token `[UNK]` is not in the vocabulary"},
      {"Unigram unk_id out of range", unigram_bad_unk.dump(), "`unk_id` is not an id of the vocabulary"},
      {"BPE dropout", dropout.dump(), "model BPE: `dropout` is not supported"},
      {"unsupported normalizer", unknown_normalizer.dump(), "unsupported normalizer `Nmt`"},
      {"unsupported pre-tokenizer", unknown_pre.dump(), "unsupported pre-tokenizer `UnicodeScripts`"},
      {"unsupported decoder", unknown_decoder.dump(), "unsupported decoder `CTC`"},
      {"unsupported post-processor", unknown_processor.dump(), "unsupported post-processor `Whatever`"},
      {"unsupported truncation strategy", bad_truncation.dump(), "truncation: unsupported strategy `OnlySecond`"},
      {"invalid pattern", bad_regex.dump(), "invalid pattern `(unclosed`"},
      {"charsmap not base64", bad_charsmap.dump(), "precompiled_charsmap is not valid base64"},
      {"charsmap trie beyond the data", short_charsmap.dump(), "precompiled_charsmap has an invalid trie size"},
      {"charsmap replacements not UTF-8", charsmap_not_utf8.dump(), "holds replacements that are not UTF-8"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.text);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_THAT(t.error().message(), HasSubstr(c.message)) << c.what;
  }
}

TEST(TokenizerFile, MissingFileIsAnError) {
  auto t = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "cannot open /nonexistent/tokenizer.json");
}

TEST(TokenizerPatterns, RunawayBacktrackingFailsInsteadOfStalling) {
  json j = bert_file();
  // A run of n letters `a` splits into pieces of one and two in a Fibonacci number of ways: 5 for
  // four letters, over two trillion for the 60 used here. With no `b` after the run each split
  // fails, so a backtracking matcher would try them all unless a limit stops it.
  j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a|aa)+b"}}}, {"behavior", "Isolated"}};
  auto t = load(j);
  auto r = t.encode(std::string(60, 'a') + "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "pattern backtracking limit exceeded");
  // The same pattern on a text that matches quickly is fine.
  EXPECT_TRUE(t.encode("aab").has_value());
  // A batch fails as a whole.
  std::vector<std::string_view> texts{"ab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac"};
  // The first text encodes without trouble on its own; the second is again a run of `a` with no
  // `b` after it.
  EXPECT_FALSE(t.encode_batch(texts).has_value());
}

TEST(TokenizerNormalizers, LowercaseIsTheFullMappingOfEachCharacter) {
  // "İ" lower-cases to "i" and a combining dot; a one-to-one table would give "i".
  json j = {{"normalizer", {{"type", "Lowercase"}}},
            {"model", wordpiece_model({"[UNK]", "i\xCC\x87", "i", "\xCF\x83", "\xCF\x82", "##\xCF\x83", "##\xCF\x82"})}};
  // The file has no post-processor, so the expected ids stand without `[CLS]` and `[SEP]`. Both
  // sigmas are in the vocabulary, at the start of a word and as continuations, so that a
  // final-sigma rule would show as {3, 6} and not as an unknown token.
  auto t = load(j);
  struct Case {
    const char* in;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"\xC4\xB0", {1}},             // İ
      {"I", {2}},                    // root locale: no Turkish dotless i
      {"\xCE\xA3\xCE\xA3", {3, 5}},  // ΣΣ: no final-sigma context, each Σ alone
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.in);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->ids, c.ids) << c.in;
  }
}

TEST(TokenizerDecoders, InvalidByteSequencesBecomeReplacementCharacters) {
  // ByteLevel: "â" is byte 0xE2 and "Ĥ" is 0x82 in GPT-2's byte map; E2 82 starts a three-byte
  // sequence that never ends.
  json byte_level = {{"model", {{"type", "BPE"}, {"vocab", {{"\xC3\xA2", 0}, {"\xC4\xA4", 1}, {"a", 2}}}, {"merges", json::array()}}},
                     {"decoder", {{"type", "ByteLevel"}}}};
  // ByteFallback turns tokens such as `<0xC3>` back into bytes, and Fuse joins the resulting
  // pieces into one string. Ids 3 and 4 are the two bytes of "é", the valid run among the cases.
  json fallback = {{"model", {{"type", "BPE"}, {"vocab", {{"<0xE2>", 0}, {"<0x82>", 1}, {"a", 2}, {"<0xC3>", 3}, {"<0xA9>", 4}}},
                              {"merges", json::array()}}},
                   {"decoder", {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}}};
  auto bl = load(byte_level);
  auto bf = load(fallback);
  struct Case {
    const Tokenizer* t;
    std::vector<std::uint32_t> ids;
    // The expected strings are written as two adjacent literals where an `a` follows an escape:
    // `a` is a hex digit, so in a single literal it would be read as part of the escape.
    std::string want;
  } cases[] = {
      // One U+FFFD for the maximal invalid prefix.
      {&bl, {0, 1, 2}, "\xEF\xBF\xBD" "a"},
      {&bl, {2, 0}, "a\xEF\xBF\xBD"},
      // One U+FFFD per byte of a run that is not valid UTF-8; a valid run decodes.
      {&bf, {0, 1, 2}, "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
      {&bf, {3, 4, 2}, "\xC3\xA9" "a"},
  };
  for (const auto& c : cases) {
    // Neither file declares added tokens, so no id is dropped here as special.
    auto d = c.t->decode(c.ids);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
}

TEST(TokenizerEncode, WithoutDecoderTokensJoinWithBlanksAndSpecialsAreSkipped) {
  json j = bert_file();
  j.erase("decoder");
  auto t = load(j);
  auto e = t.encode("Hello worlds!");
  ASSERT_TRUE(e.has_value());
  // The text is lowercased and split into `hello`, `worlds` and `!`; `worlds` is not in the
  // vocabulary and becomes `world` 5 and `##s` 6. `[CLS]` 2 and `[SEP]` 3 go around the result.
  EXPECT_THAT(e->ids, ElementsAre(2, 4, 5, 6, 10, 3));
  // Joining with blanks knows nothing of the continuation prefix, so `##s` stays a word of its
  // own; gluing it to `world` is the work of the WordPiece decoder erased above.
  EXPECT_EQ(*t.decode(e->ids, true), "hello world ##s !");
  EXPECT_EQ(*t.decode(e->ids, false), "[CLS] hello world ##s ! [SEP]");
}

TEST(TokenizerEncode, TruncationKeepsRoomForSpecialTokens) {
  json j = bert_file();
  struct Case {
    const char* direction;
    std::size_t stride;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"Right", 0, {2, 7, 8, 3}},
      {"Left", 0, {2, 8, 9, 3}},
      {"Right", 1, {2, 7, 8, 3}},
  };
  for (const auto& c : cases) {
    // Of the 4 tokens allowed, `[CLS]` and `[SEP]` take 2, which leaves room for two of 7, 8, 9.
    // Right drops the 9 from the end, Left drops the 7 from the front. A stride of 1 is below that
    // room and does not change the first window.
    j["truncation"] = {{"max_length", 4}, {"stride", c.stride}, {"strategy", "LongestFirst"}, {"direction", c.direction}};
    auto e = load(j).encode("a b c");
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->ids, c.ids) << c.direction;
    EXPECT_THAT(e->attention_mask, ElementsAre(1, 1, 1, 1));
  }
  // The stride is the overlap of successive windows. With room for 2 tokens an overlap of 2 would
  // never move forward, so it is refused; this shows at `encode`, once the special tokens have
  // been taken off `max_length`.
  j["truncation"] = {{"max_length", 4}, {"stride", 2}, {"strategy", "LongestFirst"}, {"direction", "Right"}};
  auto e = load(j).encode("a b c");
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(), HasSubstr("truncation stride 2"));
}

TEST(TokenizerEncode, PerCallPaddingEqualsAFileWithThatPadding) {
  // With special tokens the lengths are 3, 7, 2 and 4, so the batch is padded to 7, or to 8 when
  // the length must be a multiple of 4. The empty text still yields `[CLS]` and `[SEP]`.
  std::vector<std::string_view> texts{"hello", "a b c hello world", "", "worlds"};
  auto plain = load(bert_file());
  for (bool left : {false, true}) {
    for (std::optional<std::size_t> multiple : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
      json j = bert_file();
      j["padding"] = {{"strategy", "BatchLongest"}, {"direction", left ? "Left" : "Right"}, {"pad_id", 0},
                      {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
      if (multiple) j["padding"]["pad_to_multiple_of"] = *multiple;
      // `fixed_length` is left unset, which means padding to the longest text of the batch, as
      // BatchLongest does in the file.
      PaddingParams params;
      params.direction = left ? Direction::Left : Direction::Right;
      params.pad_to_multiple_of = multiple;
      auto want = load(j).encode_batch(texts);
      auto got = plain.encode_batch(texts, true, params);
      ASSERT_TRUE(want.has_value() && got.has_value());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ((*got)[i].ids, (*want)[i].ids) << texts[i];
        EXPECT_EQ((*got)[i].attention_mask, (*want)[i].attention_mask) << texts[i];
      }
    }
  }
  // The override leaves the tokenizer's own setting alone.
  EXPECT_FALSE(plain.padding().has_value());
  auto one = plain.encode_batch(std::vector<std::string_view>{"hello", "a b c"});
  // Still 3 tokens next to a text of 5, so no padding has carried over from the calls above.
  EXPECT_EQ((*one)[0].size(), 3u);

  // The three real tokens are followed by three pads up to the fixed length of 6. The pad id and
  // type differ from 0 so that the output shows they come from the parameters; the mask is 0 on
  // pads whatever their id.
  PaddingParams fixed;
  fixed.fixed_length = 6;
  fixed.pad_id = 9;
  fixed.pad_type_id = 1;
  auto padded = plain.encode_batch(std::vector<std::string_view>{"hello"}, true, fixed);
  EXPECT_THAT((*padded)[0].ids, ElementsAre(2, 4, 3, 9, 9, 9));
  EXPECT_THAT((*padded)[0].type_ids, ElementsAre(0, 0, 0, 1, 1, 1));
  EXPECT_THAT((*padded)[0].attention_mask, ElementsAre(1, 1, 1, 0, 0, 0));
}

// A padding length is the file's claim, and every text is made that long: past a million tokens
// the file is refused, before any text is padded to it.
TEST(TokenizerFile, PaddingLengthsAreBounded) {
  // 2^40 is 1099511627776, the number the message has to quote. It is tried as a fixed length and
  // as a multiple, since rounding even a short text up to that multiple would make it just as
  // long.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  for (const json& padding : {json{{"strategy", {{"Fixed", huge}}}},
                              json{{"strategy", "BatchLongest"}, {"pad_to_multiple_of", huge}}}) {
    json j = bert_file();
    j["padding"] = padding;
    auto t = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(t.has_value()) << padding.dump();
    EXPECT_THAT(t.error().message(), HasSubstr("1099511627776"));
  }
  json j = bert_file();
  // 2^20, or 1,048,576, is still accepted: the 3 tokens of `hello` are followed by 1,048,573 pads.
  j["padding"] = {{"strategy", {{"Fixed", 1 << 20}}}};
  auto e = load(j).encode("hello");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->size(), std::size_t{1} << 20);
}

TEST(TokenizerEncode, BatchOnThePoolKeepsInputOrder) {
  auto t = load(bert_file());
  std::vector<std::string> owned;
  // Neighbouring texts end in different words, so two results that changed places would differ in
  // their ids: text 0 gives 5 and 10 between the special tokens, text 1 gives 7 and 4.
  for (int i = 0; i < 500; ++i) owned.push_back(std::string(static_cast<std::size_t>(i % 7), 'a') + (i % 2 ? " hello" : " world!"));
  // The views point into the strings of `owned`, so they are taken only after it has stopped
  // growing; a reallocation would leave them dangling.
  std::vector<std::string_view> texts(owned.begin(), owned.end());
  auto pooled = t.encode_batch(texts, true, PaddingParams{});
  auto here = t.encode_batch_here(texts, true, PaddingParams{});
  ASSERT_TRUE(pooled.has_value() && here.has_value());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*pooled)[i].ids, (*here)[i].ids) << i;
}

TEST(TokenizerEncode, UnigramWithoutUnknownTokenFailsOnlyOnWhatItCannotCover) {
  json j = {{"model", {{"type", "Unigram"}, {"unk_id", nullptr},
                       {"vocab", json::array({json::array({"a", -1.0}), json::array({"b", -2.0}), json::array({"ab", -2.5})})}}}};
  auto t = load(j);
  auto e = t.encode("abba");
  ASSERT_TRUE(e.has_value());
  // The best total score wins: `ab` `b` `a` scores -2.5 - 2 - 1 = -5.5, while the four single
  // letters score -6. The missing unknown token does not matter as long as pieces cover the text.
  EXPECT_THAT(e->ids, ElementsAre(2, 1, 0));
  auto bad = t.encode("abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Unigram: the vocabulary has no unknown token for a character not in it");
}

// The hook is a plain function and cannot capture, so its flag lives at namespace scope; it is
// atomic because a batch may poll it from other threads.
std::atomic<bool> cancel_now{false};
bool test_cancel() { return cancel_now.load(); }

TEST(TokenizerEncode, ACancelStopsALongTextAndABatch) {
  ovra::runtime::host::cancel::register_hook(test_cancel);
  // A BPE word of 4 MB (no pre-tokenizer) and a long text of many words: both poll the hook.
  json bpe = {{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"aa", 1}}}, {"merges", {"a a"}}}}};
  json words = bert_file();
  words["truncation"] = {{"max_length", 16}, {"strategy", "LongestFirst"}, {"direction", "Right"}, {"stride", 0}};
  std::string one_word(4 << 20, 'a');
  std::string many_words;
  for (int i = 0; i < 400000; ++i) many_words += "hello world ";
  auto t_bpe = load(bpe);
  auto t_words = load(words);
  // With the hook registered but answering false the long text must pass, so the failures below
  // come from the flag and not from the text's size.
  ASSERT_TRUE(t_words.encode(many_words).has_value());

  cancel_now = true;
  // Both tokenizers meet both texts. The BPE vocabulary lacks most letters of `many_words`, yet
  // the cancel is the error that has to come out.
  for (const auto* t : {&t_bpe, &t_words}) {
    for (const auto& text : {one_word, many_words}) {
      auto e = t->encode(text);
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message(), "tokenization canceled");
    }
  }
  // These texts are two words each, so the cancel has to be noticed without a long text to poll
  // in.
  std::vector<std::string_view> batch(64, "hello world");
  auto b = t_words.encode_batch(batch);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "tokenization canceled");
  cancel_now = false;
  // The same tokenizer and batch work again once the flag is down: a cancel leaves nothing behind
  // in the tokenizer.
  EXPECT_TRUE(t_words.encode_batch(batch).has_value());
  // The hook is taken out so that later tests in this process run without it.
  ovra::runtime::host::cancel::register_hook(nullptr);
}

TEST(TokenizerEncode, HostileSizesStayLinearAndTruncate) {
  // 40 MB of words through the BERT shape: one encoding of the truncation length.
  json j = bert_file();
  j["truncation"] = {{"max_length", 128}, {"strategy", "LongestFirst"}, {"direction", "Right"}, {"stride", 0}};
  std::string big;
  big.reserve(40 << 20);
  while (big.size() < (40u << 20)) big += "hello worlds! abc ";
  auto e = load(j).encode(big);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // 126 tokens of text and the two special ones. A repeat of the phrase gives 5 tokens (`abc` as a
  // whole is unknown), so what is kept comes from the first 26 repeats of more than two million.
  EXPECT_EQ(e->size(), 128u);
  EXPECT_EQ(e->ids.front(), 2u);
  EXPECT_EQ(e->ids.back(), 3u);
}

TEST(TokenizerEncode, InputThatIsNotUtf8IsRefused) {
  auto t = load(bert_file());
  // C3 announces a two-byte character, but `(` is not a continuation byte. Encoding refuses such
  // text, whereas decoding puts U+FFFD in its place.
  auto e = t.encode("ab\xC3(");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "the text is not valid UTF-8");
}

TEST(TokenizerVocabulary, AddedTokensComeBeforeTheModel) {
  json j = bert_file();
  // Id 11 is the first one past the model's own 0 to 10, so `<extra>` exists as an added token
  // only. The entry for `hello` instead reuses the model's id 4 and makes that token special.
  j["added_tokens"].push_back({{"id", 11}, {"content", "<extra>"}, {"special", false}, {"normalized", false}});
  j["added_tokens"].push_back(special_token(4, "hello"));
  auto t = load(j);
  EXPECT_EQ(t.token_to_id("<extra>"), 11u);
  EXPECT_EQ(t.token_to_id("world"), 5u);
  EXPECT_EQ(t.token_to_id("nothing"), std::nullopt);
  // This lookup asks the model's vocabulary alone, while `token_to_id` also finds added tokens.
  EXPECT_EQ(t.model_token_to_id("<extra>"), std::nullopt);
  EXPECT_EQ(t.id_to_token(11), "<extra>");
  EXPECT_EQ(t.id_to_token(5), "world");
  EXPECT_EQ(t.id_to_token(1000), std::nullopt);
  // Matched on the raw text, inside a word.
  auto e = t.encode("a<extra>b");
  // The match cuts the text in two, so `b` starts a word of its own and gets 8; as the
  // continuation `##b` it would not be in the vocabulary.
  EXPECT_THAT(e->ids, ElementsAre(2, 7, 11, 8, 3));
  // A special added token is skipped on decoding.
  EXPECT_EQ(*t.decode(std::vector<std::uint32_t>{4, 5}), "world");
}

}  // namespace
