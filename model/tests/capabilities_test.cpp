// The default validation probes over adapters that answer as told, the tool guard, and readers
// over the built-in probe image and other bytes in memory.
#include "model/capability/adapters.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace ovra::model;

// Each fake returns a fixed answer and records what the probe sent it.
struct FakeText final : TextEncoderAdapter {
  // Takes either a list of embeddings or std::unexpected with an error, so one fake serves both
  // the accepted and the failing cases.
  explicit FakeText(ModelResult<std::vector<Embedding>> a) : answer(std::move(a)) {}
  // Kept at 4 while the tests answer with embeddings of length 1, 2 and 6, so a probe that
  // compared lengths with dims() would be noticed.
  ModelResult<std::size_t> dims() const override { return 4; }
  ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const override {
    // Copies the views into owned strings, because the text behind them may be gone once the probe
    // returns. assign() replaces the earlier content, so only the latest call is remembered.
    seen.assign(texts.begin(), texts.end());
    // Returns a copy, so the same fake can be called again with the same answer.
    return answer;
  }
  ModelResult<std::vector<Embedding>> answer;
  // Mutable because encode_batch() is const, yet has to record what it was sent.
  mutable std::vector<std::string> seen;
};

struct FakeImage final : ImageEncoderAdapter {
  explicit FakeImage(ModelResult<std::vector<Embedding>> a) : answer(std::move(a)) {}
  ModelResult<std::size_t> dims() const override { return 4; }
  ModelResult<std::vector<Embedding>> encode_batch(ImageInputs images) const override {
    images_seen = images.size();
    // front() on an empty batch is undefined, hence the guard. The result of the read is dropped
    // on purpose: a failed or short read shows up when the test compares first_image with the
    // probe bytes.
    if (!images.empty()) (void)images.front()->read_to_end(first_image);
    return answer;
  }
  ModelResult<std::vector<Embedding>> answer;
  mutable std::size_t images_seen = 0;
  mutable std::vector<std::uint8_t> first_image;
};

struct FakeLanguage final : LanguageAdapter {
  explicit FakeLanguage(ModelResult<std::vector<std::string>> a) : answer(std::move(a)) {}
  ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                      const InferenceConfig* config) const override {
    seen.assign(prompts.begin(), prompts.end());
    // Records only whether settings were passed, not the pointer, which need not outlive the call.
    had_config = config != nullptr;
    return answer;
  }
  ModelResult<std::vector<std::string>> answer;
  mutable std::vector<std::string> seen;
  // Starts as true so that the later check for false passes only if perform_batch() really ran and
  // received a null config.
  mutable bool had_config = true;
};

struct FakeReranker final : RerankingAdapter {
  explicit FakeReranker(ModelResult<std::vector<Ranking>> a) : answer(std::move(a)) {}
  ModelResult<std::vector<Ranking>> rerank_batch(std::string_view query,
                                                 std::span<const std::string_view> documents) const override {
    // Assigning the view to a string copies the text, so it can still be read after the probe has
    // ended.
    seen_query = query;
    seen_documents.assign(documents.begin(), documents.end());
    return answer;
  }
  ModelResult<std::vector<Ranking>> answer;
  mutable std::string seen_query;
  mutable std::vector<std::string> seen_documents;
};

struct FakeOcr final : OcrAdapter {
  explicit FakeOcr(ModelResult<std::vector<std::vector<std::string>>> a) : answer(std::move(a)) {}
  ModelResult<std::vector<std::vector<std::string>>> perform_ocr_batch(ImageInputs images) const override {
    // Only counts the images and leaves the readers untouched.
    images_seen = images.size();
    return answer;
  }
  ModelResult<std::vector<std::vector<std::string>>> answer;
  mutable std::size_t images_seen = 0;
};

// Turns success and failure into the same type, so a table can hold "ok" or a message in one
// column and a wrong outcome prints readably.
std::string outcome(const ModelResult<void>& r) { return r ? "ok" : r.error().message(); }

constexpr auto text_message =
    "text encoder validation expected exactly one non-empty embedding for one input";
constexpr auto image_message =
    "image encoder validation expected exactly one non-empty embedding for one probe image";
constexpr auto language_message =
    "language model validation expected exactly one non-empty output for one prompt";

// Runs the same answers through the text and the image probe. An answer passes only if it holds
// exactly one embedding and that embedding is not empty.
TEST(Validate, TextAndImageEmbedding) {
  struct Case {
    std::vector<Embedding> answer;
    std::string text, image;
  };
  // The brace depth decides the case: {{0.5f}} is one embedding of length one, {} is no embedding
  // at all, {{}} is one embedding without values, and {{1}, {2}} is two embeddings for a single
  // input.
  const Case cases[] = {
      {{{0.5f}}, "ok", "ok"},  // any non-zero length passes, whatever dims() says
      {{{1, 2, 3, 4, 5, 6}}, "ok", "ok"},
      {{}, text_message, image_message},
      {{{}}, text_message, image_message},
      {{{1}, {2}}, text_message, image_message},
  };
  for (const auto& c : cases) {
    FakeText text(c.answer);
    EXPECT_EQ(outcome(text.validate()), c.text);
    // Comparing the whole list also proves that exactly one text was sent.
    EXPECT_EQ(text.seen, std::vector<std::string>{"ovra model validation probe"});
    FakeImage image(c.answer);
    EXPECT_EQ(outcome(image.validate()), c.image);
    EXPECT_EQ(image.images_seen, 1u);
    // The reader must reach the adapter at its first byte and with the complete image, otherwise
    // the recorded bytes would be shorter than the probe image.
    EXPECT_TRUE(std::ranges::equal(image.first_image, probe_image_bytes()));
  }
}

// One output is required and it must not be empty. Two outputs fail even though both have text,
// because only one prompt was sent.
TEST(Validate, Language) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Hi"}, "ok"}, {{""}, language_message}, {{}, language_message}, {{"a", "b"}, language_message}};
  for (const auto& [answer, want] : cases) {
    FakeLanguage lm(answer);
    EXPECT_EQ(outcome(lm.validate()), want);
    EXPECT_EQ(lm.seen, std::vector<std::string>{
                           "This is a validation request from OVRA. Reply with a short greeting."});
    // The probe passes no settings of its own, so the adapter sees a null config.
    EXPECT_FALSE(lm.had_config);
  }
}

// Only an empty list is refused. The second row has three rankings for two documents, one of them
// numbered 7, with numbers that rise instead of fall, and it still passes, so the probe checks
// neither count, index, order nor range.
TEST(Validate, RerankingAcceptsAnyRanking) {
  const std::pair<std::vector<Ranking>, std::string> cases[] = {
      {{{0, 0.9}}, "ok"},
      {{{1, 0.1}, {0, 0.2}, {7, 3.0}}, "ok"},
      {{}, "reranking model validation produced no rankings"}};
  for (const auto& [answer, want] : cases) {
    FakeReranker r(answer);
    EXPECT_EQ(outcome(r.validate()), want);
    EXPECT_EQ(r.seen_query, "ovra model validation query");
    EXPECT_EQ(r.seen_documents, (std::vector<std::string>{"ovra model validation document one",
                                                          "ovra model validation document two"}));
  }
}

TEST(Validate, OcrNeedsExactlyOneEntry) {
  // The outer list has one entry per image and the inner list holds the texts found in it. {{}} is
  // therefore one image without text and passes, while {} is no result and {{}, {}} is two results
  // for one image.
  const std::pair<std::vector<std::vector<std::string>>, std::string> cases[] = {
      {{{}}, "ok"},
      {{{"a", "b"}}, "ok"},
      {{}, "OCR validation did not return one result for the probe image"},
      {{{}, {}}, "OCR validation did not return one result for the probe image"},
  };
  for (const auto& [answer, want] : cases) {
    FakeOcr ocr(answer);
    EXPECT_EQ(outcome(ocr.validate()), want);
    EXPECT_EQ(ocr.images_seen, 1u);
  }
}

// A failed batch call must not be replaced by one of the validation messages. Callers can then
// still see from the kind that they were rate limited, and from the delay how long to wait.
TEST(Validate, ErrorsOfTheBatchCallComeBackUnchanged) {
  using namespace std::chrono_literals;
  auto error = ModelError::rate_limited(2s);
  // Checks the delay as well as the failure, since a rebuilt error could keep its kind and lose
  // the two seconds. The temporary fake lives until the end of the full expression, so reading
  // error() from its result is fine.
  EXPECT_EQ(FakeText(std::unexpected(error)).validate().error().retry_after(), std::chrono::nanoseconds(2s));
  EXPECT_EQ(FakeImage(std::unexpected(error)).validate().error().kind(), ModelError::Kind::RateLimited);
  EXPECT_EQ(FakeLanguage(std::unexpected(error)).validate().error().kind(), ModelError::Kind::RateLimited);
  EXPECT_EQ(FakeReranker(std::unexpected(error)).validate().error().kind(), ModelError::Kind::RateLimited);
  EXPECT_EQ(FakeOcr(std::unexpected(error)).validate().error().kind(), ModelError::Kind::RateLimited);
}

TEST(TextEncoder, QueryBatchDefaultsToTheBatch) {
  FakeText text(std::vector<Embedding>{{1, 2}, {3, 4}});
  const std::string_view texts[] = {"q1", "q2"};
  // Both calls end in encode_batch() of the fake and return the same stored answer. Both also send
  // the same texts, so the check of "seen" below does not depend on which call ran last.
  EXPECT_EQ(text.encode_query_batch(texts).value(), text.encode_batch(texts).value());
  EXPECT_EQ(text.seen, (std::vector<std::string>{"q1", "q2"}));
}

TEST(RejectTools, WhatItRefuses) {
  // Applies one change to a fresh config, so a row sets just the fields it is about and leaves the
  // others unset.
  auto with = [](auto set) {
    InferenceConfig c;
    set(c);
    return c;
  };
  const std::string tools = "provider 'gemini' does not support tools (only llamacpp_generate does today)";
  const std::string format =
      "provider 'gemini' does not support response_format (only llamacpp_generate does today)";
  ToolDef tool{"function", {"lookup", std::nullopt, ovra::json::Value::object()}};
  // What counts is whether a field is set, not whether it holds anything useful: an empty tools
  // list and the tool choice "none" are both refused, while temperature and system prompt pass. A
  // refused tool choice is reported under "tools" and has no message of its own.
  const std::pair<InferenceConfig, std::string> cases[] = {
      {InferenceConfig{}, "ok"},
      {with([](InferenceConfig& c) {
         c.temperature = 0.2;
         c.system_prompt = "s";
       }),
       "ok"},
      {with([](InferenceConfig& c) { c.response_format = ovra::json::Value::object(); }), format},
      {with([](InferenceConfig& c) { c.response_format = nullptr; }), format},  // set, even to null
      {with([&](InferenceConfig& c) {
         // Both settings are present and only the tools message comes back, so tools are checked
         // before response_format.
         c.tools = {tool};
         c.response_format = ovra::json::Value::object();
       }),
       tools},
      {with([](InferenceConfig& c) { c.tools = std::vector<ToolDef>{}; }), tools},
      {with([](InferenceConfig& c) { c.tool_choice = ToolChoice::mode("none"); }), tools},
  };
  for (const auto& [config, want] : cases) EXPECT_EQ(outcome(reject_tools("gemini", &config)), want);
  // A null config means that nothing was requested, so there is nothing to refuse.
  EXPECT_TRUE(reject_tools("gemini", nullptr));
}

TEST(ProbeImage, ReaderYieldsThePngAgainAfterRewinding) {
  auto reader = probe_image_reader();
  std::vector<std::uint8_t> first;
  // Pins the count returned by the read, which is the full size of the image.
  ASSERT_EQ(reader->read_to_end(first).value(), 23208u);
  // The eight bytes with which a PNG file starts.
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_TRUE(std::ranges::equal(std::span(first).first(8), signature));
  // IHDR: width 640, height 480, bit depth 8, colour type 6 (RGBA), no interlace.
  const std::uint8_t ihdr[] = {'I', 'H', 'D', 'R', 0, 0, 2, 128, 0, 0, 1, 224, 8, 6, 0, 0, 0};
  // Offset 12 skips the 8 signature bytes and the 4 length bytes of the first chunk. The 17 bytes
  // compared are the 4 letters of the chunk type and its 13 data bytes, with big-endian numbers: 2
  // * 256 + 128 = 640 and 1 * 256 + 224 = 480.
  EXPECT_TRUE(std::ranges::equal(std::span(first).subspan(12, sizeof ihdr), ihdr));
  // The reader stands at its end here, so this must be the total length and not what is left to
  // read.
  EXPECT_EQ(reader->stream_len().value(), 23208u);

  // Without going back to the start, the second read would find nothing and the comparison would
  // fail.
  ASSERT_TRUE(reader->seek(SeekOrigin::Start, 0));
  std::vector<std::uint8_t> second;
  ASSERT_TRUE(reader->read_to_end(second));
  EXPECT_EQ(first, second);
  // Each call gives a fresh reader at the first byte.
  auto other = probe_image_reader();
  EXPECT_EQ(other->stream_position().value(), 0u);
  // The unchecked cast relies on probe_image_reader() returning a MemoryReader. If the factory
  // returns another type one day, this line has to change with it.
  EXPECT_EQ(static_cast<MemoryReader&>(*other).capacity(), 8192u);
}

TEST(MemoryReader, SeeksAndBufferedReadsAgree) {
  std::vector<std::uint8_t> bytes(20000);
  // The term i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each block by one, so
  // bytes[0] is 0 while bytes[256] is 1793 mod 256 = 1, and a read that is off by a whole block
  // does not go unnoticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  // The small buffer of 64 bytes makes the numbers below easy to follow and lets the 5000-byte
  // read exceed it.
  MemoryReader r(bytes, 64);

  std::uint8_t head[10];
  ASSERT_TRUE(r.read_exact(head));
  EXPECT_TRUE(std::ranges::equal(head, std::span(bytes).first(10)));
  // The position counts the bytes handed out, 10, and not the 64 that were loaded into the buffer.
  EXPECT_EQ(r.stream_position().value(), 10u);
  EXPECT_EQ(r.fill_buf().value().size(), 54u);  // the rest of the first buffer
  // fill_buf() only shows the buffered bytes. consume() is what moves the position, here from 10
  // to 14.
  r.consume(4);
  EXPECT_EQ(r.stream_position().value(), 14u);

  // Relative seeks count from the logical position, not from the end of the buffered bytes.
  EXPECT_EQ(r.seek(SeekOrigin::Current, -4).value(), 10u);
  std::uint8_t one;
  // Reads through a one-byte span. The step back from 14 to 10 must be reflected in the data too,
  // so the byte has to be bytes[10]; counting from the end of the buffered bytes would have led to
  // 60.
  ASSERT_TRUE(r.read_exact({&one, 1}));
  EXPECT_EQ(one, bytes[10]);
  // Offsets from the end are added to the length: 20000 - 3 = 19997, which leaves three bytes for
  // the next read.
  EXPECT_EQ(r.seek(SeekOrigin::End, -3).value(), 19997u);
  std::vector<std::uint8_t> tail;
  EXPECT_EQ(r.read_to_end(tail).value(), 3u);
  EXPECT_TRUE(std::ranges::equal(tail, std::span(bytes).last(3)));
  std::uint8_t more[2];
  // read_exact() treats the end of the data as an error because it cannot fill the span, whereas
  // read() reports zero bytes at the end of this test.
  EXPECT_EQ(r.read_exact(more).error().message(), "failed to fill whole buffer");
  // From position 20000 this would lead to -10000, before the start, so it is refused.
  EXPECT_FALSE(r.seek(SeekOrigin::Current, -30000));
  EXPECT_EQ(r.stream_position().value(), 20000u);  // a refused seek moves nothing

  // A large read skips the buffer and keeps the position right.
  ASSERT_TRUE(r.rewind());
  std::vector<std::uint8_t> big(5000);
  // 5000 bytes is far more than the 64-byte buffer. The position must still advance by the full
  // amount, as the check below confirms.
  ASSERT_TRUE(r.read_exact(big));
  EXPECT_TRUE(std::ranges::equal(big, std::span(bytes).first(5000)));
  EXPECT_EQ(r.stream_position().value(), 5000u);

  // Past the end: nothing to read, but the position is kept.
  EXPECT_EQ(r.seek(SeekOrigin::Start, 30000).value(), 30000u);
  // Reading beyond the end is not an error: the result is a success with zero bytes.
  EXPECT_EQ(r.read(big).value(), 0u);
}

TEST(MemoryReader, ReadUntilADelimiter) {
  std::string text = "alpha\nbeta\ngamma";
  // With four bytes per fill, "alpha\n" needs two fills, so a line has to be put together from
  // several pieces of the buffer.
  MemoryReader r(std::vector<std::uint8_t>(text.begin(), text.end()), 4);  // lines longer than the buffer
  std::vector<std::string> lines;
  for (;;) {
    // A fresh vector for each round keeps the lines apart.
    std::vector<std::uint8_t> line;
    auto n = r.read_until('\n', line);
    ASSERT_TRUE(n);
    // Zero bytes is the only sign of the end, and the loop relies on it to stop. The last line
    // "gamma" has no delimiter but still returns 5, so it is kept.
    if (*n == 0) break;
    lines.emplace_back(line.begin(), line.end());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"alpha\n", "beta\n", "gamma"}));
}

}  // namespace
