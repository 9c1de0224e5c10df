// NimPaddleOcrAdapter against a recording loopback service: one request per batch with PNG and JPEG
// data URLs, the texts per answer item in the answer's order, images refused before sending, the
// answer read strictly, and 429 as a plain status.
#include "model/adapter/nim/nim_paddle_ocr.hpp"
#include "common/json/text.hpp"
#include "model/assembler/model_assembler.hpp"
#include "model/remote/image_data_url.hpp"
#include "model/tests/support/image_readers.hpp"
#include "runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <format>
#include <string>
#include <vector>

namespace {

using namespace ovra;
using namespace ovra::model;
using ovra::testing::LoopbackServer, ovra::testing::reader_of;
using Reply = LoopbackServer::Reply;
using Texts = std::vector<std::vector<std::string>>;

// Only the signature has to be right, since the adapter picks the data URL's type from it and
// passes the bytes on without decoding them.
const std::string png = "\x89PNG\r\n\x1a\n not decoded, only sent";
const std::string jpeg = "\xff\xd8\xff\xe0 a JPEG as far as its signature goes";

// The confidence argument is pasted after the text member, so it brings its own comma, and an
// empty one leaves the member out. The doubled braces are std::format's way of writing one brace.
// The text is pasted without escaping and must hold no quotes or backslashes.
std::string detection(const std::string& text, const std::string& confidence = R"(, "confidence": 0.9)") {
  return std::format(R"({{"text_prediction": {{"text": "{}"{}}},
                         "bounding_box": {{"points": [{{"x": 1, "y": 2.5}}, {{"x": 3.0, "y": 4}}], "confidence": null}}}})",
                     text, confidence);
}

std::unique_ptr<OcrAdapter> ocr(const LoopbackServer& s) {
  // The "model" option is accepted but has no effect: the body expected in the first test has
  // "input" as its only member.
  auto options =
      json::parse(std::format(R"({{"url": "{}", "model": "ignored"}})", s.url("/v1/cv/baidu/paddleocr")));
  auto adapter = ModelAssembler::get_ocr_adapter(Model{"m", "nim_paddle_ocr", options.value()});
  if (!adapter) throw std::runtime_error(adapter.error().message());
  return std::move(*adapter);
}

// Built anew for every call, because a batch is moved into the adapter and cannot be used twice.
ImageInputs png_and_jpeg() {
  ImageInputs images;
  images.push_back(reader_of(png));
  images.push_back(reader_of(jpeg));
  return images;
}

TEST(NimPaddleOcrAdapter, OneRequestTextsInAnswerOrder) {
  LoopbackServer server;
  // The answer lists index 1 before 0 and adds a third item although two images are sent. It also
  // has an unknown member "extra", one missing and one null confidence, all of which have to be
  // accepted.
  const std::string answer = std::format(
      R"({{"data": [{{"index": 1, "text_detections": [{}, {}]}}, {{"index": 0, "text_detections": [{}], "extra": 1}},
                    {{"index": 2, "text_detections": []}}],
          "usage": {{"images_size_mb": 1}}}})",
      detection("second image"), detection("", ""), detection("first image", R"(, "confidence": null)"));
  server.start([&](const LoopbackServer::Request&) { return Reply::of(200, answer); });
  auto out = ocr(server)->perform_ocr_batch(png_and_jpeg());
  ASSERT_TRUE(out) << out.error().message();
  // Items stay in the order of the answer and are not sorted by index, so "second image" comes
  // first. An empty text is kept as an entry, and an item without detections gives an empty list,
  // not a gap.
  EXPECT_EQ(*out, (Texts{{"second image", ""}, {"first image"}, {}}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  auto b64 = [](std::string_view s) {
    return remote::base64_encode(std::vector<std::uint8_t>(s.begin(), s.end()));
  };
  // Both images travel in one body, each as an object with its type and data URL, in the order in
  // which they were given.
  EXPECT_EQ(seen[0].body,
            json::Value({{"input",
                          {{{"type", "image_url"}, {"url", "data:image/png;base64," + b64(png)}},
                           {{"type", "image_url"}, {"url", "data:image/jpeg;base64," + b64(jpeg)}}}}})
                .dump());
  // No api_key is configured, yet the header is still sent, with the scheme and no key after it.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer");
}

TEST(NimPaddleOcrAdapter, ImagesRefusedBeforeSending) {
  LoopbackServer server;
  // The answer is a valid one, so a batch that was sent by mistake would succeed and be noticed.
  // The empty batch at the end relies on it as well.
  server.start([](const LoopbackServer::Request&) {
    return Reply::of(200, R"({"data": [], "usage": {"images_size_mb": 0}})");
  });
  auto adapter = ocr(server);
  struct Case {
    std::string bytes, message;
  };
  // GIF and BMP are recognised and then refused by name. Bytes with no known signature, and no
  // bytes at all, fail a step earlier with the guessing message.
  const Case cases[] = {
      {"GIF89a", "Unsupported image format: `image/gif`"},
      {"BM a bitmap", "Unsupported image format: `image/bmp`"},
      {"plain text", "Failed to guess image format"},
      {"", "Failed to guess image format"},
  };
  for (const auto& c : cases) {
    // The bad image comes last, behind two good ones. That nothing is sent shows that the whole
    // batch is read and checked before the request is made.
    ImageInputs images = png_and_jpeg();
    images.push_back(reader_of(c.bytes));
    auto out = adapter->perform_ocr_batch(std::move(images));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_EQ(server.seen().size(), 0u);
  // An empty batch is not cut short: it makes one request with an empty input, and the result is
  // read from the answer.
  auto none = adapter->perform_ocr_batch({});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].body, R"({"input":[]})");
}

TEST(NimPaddleOcrAdapter, UnreadableAnswers) {
  // Cases that carry it have a complete outer object, so the cause they report comes from the
  // detail under test and not from a missing "usage".
  const std::string usage = R"("usage": {"images_size_mb": 0.5})";
  struct Case {
    std::string body, cause;
  };
  // Types are not converted: the string "1" is no number and -1 no index. A repeated member is an
  // error instead of the last one winning, which a check after building a JSON object could no
  // longer see. An array is read as the members by position, so "[]" fails on its length.
  const Case cases[] = {
      {R"({"data": [{"index": 0, "text_detections": []}]})", "missing field `usage`"},
      {R"({"data": [{"index": 0, "text_detections": [{"text_prediction": {"text": null},
          "bounding_box": {"points": []}}]}], )" +
           usage + "}",
       "invalid type: null, expected a string"},
      {R"({"data": [{"index": 0, "text_detections": [{"text_prediction": {"text": "a", "text": "b"},
          "bounding_box": {"points": []}}]}], )" +
           usage + "}",
       "duplicate field `text`"},
      {R"({"data": [{"index": 0, "text_detections": [{"text_prediction": {"text": "a"},
          "bounding_box": {"points": [{"x": "1", "y": 2}]}}]}], )" +
           usage + "}",
       "invalid type: string \"1\", expected f64"},
      {R"({"data": [{"index": -1, "text_detections": []}], )" + usage + "}",
       "invalid value: integer `-1`, expected u64"},
      {"[]", "invalid length 0, expected struct NimPaddleOcrResponse with 2 elements"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, c.body); });
    auto out = ocr(server)->perform_ocr_batch(png_and_jpeg());
    ASSERT_FALSE(out) << c.body;
    const std::string m = out.error().message();
    const std::string head = "Failed to parse OCR response JSON: error decoding response body for url (" +
                             server.url("/v1/cv/baidu/paddleocr") + "): ";
    EXPECT_EQ(m.substr(0, head.size()), head) << m;
    // The cause is searched for anywhere in the message, so whatever else the reader adds around
    // it does not matter here.
    EXPECT_NE(m.find(c.cause), std::string::npos) << m;
  }
}

TEST(NimPaddleOcrAdapter, FailingStatuses) {
  struct Case {
    Reply reply;
    std::string first_line;
  };
  const Case cases[] = {
      {Reply::of(429, "slow down", {{"Retry-After", "3"}}), "HTTP 429 Too Many Requests: slow down"},
      {Reply::of(413, "too big"), "HTTP 413 Payload Too Large: too big"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return c.reply; });
    auto out = ocr(server)->perform_ocr_batch(png_and_jpeg());
    ASSERT_FALSE(out);
    // Even a 429 with a Retry-After header stays a plain error for this adapter. A caller that
    // waits and retries on RateLimited will not do so here.
    EXPECT_EQ(out.error().kind(), ModelError::Kind::Any);
    EXPECT_EQ(out.error().message().substr(0, c.first_line.size()), c.first_line);
  }
}

}  // namespace
