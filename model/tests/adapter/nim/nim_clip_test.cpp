// NimClipAdapter against a recording loopback service: one request per text or image in order,
// images as data URLs, answers and statuses, an unreadable image midway, and dims().
#include "model/adapter/nim/nim_clip.hpp"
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

// The image type is told from the leading bytes alone, so the PNG signature followed by plain text
// is enough here. None of the bytes is zero, so building the string from a literal keeps the whole
// of it.
const std::string png = "\x89PNG\r\n\x1a\n not decoded, only sent";
// The space after \xe0 matters: a hex escape takes every hex digit that follows, so "\xe0a" would
// be read as one escape.
const std::string jpeg = "\xff\xd8\xff\xe0 a JPEG as far as its signature goes";

// One vector per request: its length is the length of the request's input.
Reply echo(const LoopbackServer::Request& r) {
  // Just the first input is looked at. A request carrying several texts would still get one
  // vector, so the tests compare whole bodies or count requests to prove there is one input per
  // request.
  auto input = json::parse(r.body).value().at("input").at(0).get<std::string>();
  // The text "bb" is answered with the vector {2, 0.5}, so a vector tells which text it belongs to
  // as long as the texts differ in length.
  return Reply::of(200,
                   json::Value{{"data", {{{"embedding", {static_cast<double>(input.size()), 0.5}}}}}}.dump());
}

// Both adapters come from the same options and talk to the same server, so a test can use either
// and find its requests in one list.
struct Clip {
  std::unique_ptr<TextEncoderAdapter> text;
  std::unique_ptr<ImageEncoderAdapter> image;
};

// The text in more is pasted inside the JSON object right after the url, so it has to begin with a
// comma, as in `, "api_key": "k"`.
Clip clip(const LoopbackServer& s, const std::string& more = "") {
  auto options = json::parse(std::format(R"({{"url": "{}"{}}})", s.url("/v1/embeddings"), more)).value();
  auto text = ModelAssembler::get_text_encoder_adapter(Model{"m", "nim_clip", options});
  auto image = ModelAssembler::get_image_encoder_adapter(Model{"m", "nim_clip", options});
  // A helper that returns a value cannot use the ASSERT macros, which return void. The exception
  // fails the calling test instead.
  if (!text || !image) throw std::runtime_error("nim_clip did not build");
  return {std::move(*text), std::move(*image)};
}

std::string input_of(const LoopbackServer::Request& r) {
  return json::parse(r.body).value().at("input").at(0).get<std::string>();
}

// Covers the plain batch, the query batch and the empty batch on one adapter, then reads the
// requests of all three together.
TEST(NimClipAdapter, TextsOneRequestEachInOrder) {
  LoopbackServer server;
  server.start(echo);
  auto c = clip(server, R"(, "api_key": "k")");
  // Lengths 1, 2 and 3 differ, so the echoed vectors show both the order of the answers and that
  // no text was sent twice.
  const std::string_view texts[] = {"a", "bb", "ccc"};
  auto out = c.text->encode_batch(texts);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, (std::vector<Embedding>{{1, 0.5}, {2, 0.5}, {3, 0.5}}));
  auto query = c.text->encode_query_batch(std::span(texts).first(1));
  ASSERT_TRUE(query);
  // An empty batch succeeds without a request. The count of 4 below is therefore three texts plus
  // one query.
  EXPECT_TRUE(c.text->encode_batch(std::span<const std::string_view>{})->empty());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  // The options name no model, so the body carries the adapter's default model and not "m", the
  // name under which the Model was registered.
  EXPECT_EQ(seen[0].body, R"({"encoding_format":"float","input":["a"],"model":"nvidia/nvclip"})");
  EXPECT_EQ(seen[1].body, R"({"encoding_format":"float","input":["bb"],"model":"nvidia/nvclip"})");
  EXPECT_EQ(seen[2].body, R"({"encoding_format":"float","input":["ccc"],"model":"nvidia/nvclip"})");
  // Queries get no prefix or marker of their own: the query "a" produces the same bytes as the
  // text "a".
  EXPECT_EQ(seen[3].body, seen[0].body);
  EXPECT_EQ(seen[0].path, "/v1/embeddings");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
}

TEST(NimClipAdapter, Answers) {
  struct Case {
    std::string body;
    Embedding vector;     // when it succeeds
    std::string context;  // else the first line of the message
  };
  // Only the first item of "data" is used, so the 9 in the first case is ignored. A missing or
  // misshapen item is malformed JSON for the adapter, while a bad element inside the vector has
  // its own message. 1e39 is a valid double but lies above the largest float, about 3.4e38, and is
  // refused instead of becoming infinity.
  const Case cases[] = {
      {R"({"data":[{"embedding":[0.25]},{"embedding":[9]}]})", {0.25f}, ""},
      {R"({"data":[{"embedding":[1,-2]}],"model":"x"})", {1.0f, -2.0f}, ""},
      {R"({"data":[{"embedding":[]}]})", {}, "Empty embedding"},
      {R"({"data":[{"embedding":[1,1e39]}]})", {}, "Number beyond the float range in embedding"},
      {R"({"data":[]})", {}, "Malformed JSON response"},
      {R"({"data":[{"vector":[1]}]})", {}, "Malformed JSON response"},
      {R"({"data":{"embedding":[1]}})", {}, "Malformed JSON response"},
      {R"({"data":[{"embedding":[1,null]}]})", {}, "Non-float value in embedding"},
      {R"({"data":[{"embedding":[1,"2"]}]})", {}, "Non-float value in embedding"},
  };
  // Each case gets its own server, so seen()[0] is the request of this case.
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, c.body); });
    const std::string_view one[] = {"t"};
    auto out = clip(server).text->encode_batch(one);
    // An empty context marks a case that is expected to succeed.
    if (c.context.empty()) {
      ASSERT_TRUE(out) << c.body << ": " << out.error().message();
      EXPECT_EQ(*out, std::vector<Embedding>{c.vector});
      continue;
    }
    ASSERT_FALSE(out) << c.body;
    // The response is quoted as parsed and written out again, so the expectation takes the body
    // through the same parse and dump. Comparing with the raw text would tie the test to how a
    // number such as 1e39 is spelled.
    EXPECT_EQ(out.error().message(), c.context + "\n Request: " + server.seen()[0].body +
                                         "\n Response: " + json::parse(c.body).value().dump());
  }
}

// One request per text, each answer of the width of the first: a call's vectors are of one width.
TEST(NimClipAdapter, VectorsOfOneCallShareTheirWidth) {
  LoopbackServer server;
  // Each answer is valid by itself, with widths 2 and 3. Only the comparison across requests can
  // fail.
  server.script("/v1/embeddings", {Reply::of(200, R"({"data":[{"embedding":[1,2]}]})"),
                                   Reply::of(200, R"({"data":[{"embedding":[1,2,3]}]})")});
  server.start_scripted();
  const std::string_view texts[] = {"a", "b"};
  auto out = clip(server).text->encode_batch(texts);
  ASSERT_FALSE(out);
  // The message quotes the second request and its answer, since that is where the width departs
  // from the first.
  EXPECT_EQ(out.error().message(), "Embeddings of different widths\n Request: " + server.seen()[1].body +
                                       "\n Response: {\"data\":[{\"embedding\":[1,2,3]}]}");
}

TEST(NimClipAdapter, FailingStatusesAndBodies) {
  struct Case {
    Reply reply;
    std::string first_line;
  };
  // A 429 without a Retry-After header falls back to 5 seconds. A status with no standard name
  // still gets a message, with a placeholder for the name.
  const Case cases[] = {
      {Reply::of(404, "no such route"), "HTTP 404 Not Found: no such route"},
      {Reply::of(599, "odd"), "HTTP 599 <unknown status code>: odd"},
      {Reply::of(429, "slow"), "Rate limited by model service (retry after 5s)"},
      {Reply::of(200, "<html>"), "Invalid JSON response: error decoding response body for url ("},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return c.reply; });
    // The calls go through dims(), which asks the service too, so its failures are reported in the
    // same words as those of an encoding.
    auto out = clip(server).text->dims();
    ASSERT_FALSE(out);
    const std::string m = out.error().message();
    // Only the start is compared, because what follows depends on the case and can hold the
    // server's URL.
    EXPECT_EQ(m.substr(0, c.first_line.size()), c.first_line) << m;
    // Comparing the two conditions checks both directions: a 429 is RateLimited, and no other case
    // here is.
    EXPECT_EQ(out.error().kind() == ModelError::Kind::RateLimited, c.reply.status == 429);
  }
}

TEST(NimClipAdapter, ImagesAsDataUrls) {
  LoopbackServer server;
  server.start(echo);
  auto c = clip(server);
  ImageInputs images;
  images.push_back(reader_of(png));
  images.push_back(reader_of(jpeg));
  images.push_back(reader_of("GIF89a a GIF is sent too"));
  auto out = c.image->encode_batch(std::move(images));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // The conversion to uint8_t turns a negative char back into its byte, so 0x89 and 0xff are
  // encoded as they stand in the strings.
  auto b64 = [](std::string_view s) {
    return remote::base64_encode(std::vector<std::uint8_t>(s.begin(), s.end()));
  };
  EXPECT_EQ(input_of(seen[0]), "data:image/png;base64," + b64(png));
  EXPECT_EQ(input_of(seen[1]), "data:image/jpeg;base64," + b64(jpeg));
  EXPECT_EQ(input_of(seen[2]), "data:image/gif;base64," + b64("GIF89a a GIF is sent too"));
}

// The second image cannot be read: the first was sent, the third is never read.
TEST(NimClipAdapter, AnImageThatFailsEndsTheBatch) {
  LoopbackServer server;
  server.start(echo);
  auto c = clip(server);
  {
    // Each flag is handed to its reader by address and tells afterwards whether that reader was
    // used.
    bool second = false, third = false;
    ImageInputs images;
    images.push_back(reader_of(png));
    images.push_back(std::make_unique<ovra::testing::FailingReader>(&second));
    images.push_back(std::make_unique<ovra::testing::FailingReader>(&third));
    auto out = c.image->encode_batch(std::move(images));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ModelError::Kind::IoError);
    EXPECT_TRUE(second);
    EXPECT_FALSE(third);
    // One request for three images shows that reading and sending alternate. Reading the whole
    // batch first would have left the server with none.
    EXPECT_EQ(server.seen().size(), 1u);
  }
  ImageInputs text;
  text.push_back(reader_of("plain text, no image"));
  auto out = c.image->encode_batch(std::move(text));
  ASSERT_FALSE(out);
  // Text without a known image signature is refused before sending, so the count of requests stays
  // at the one from the block above.
  EXPECT_EQ(out.error().message(), "Failed to guess image format");
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(NimClipAdapter, DimsAsksTheService) {
  LoopbackServer server;
  // The width is obtained by counting the elements of a real answer, so the scripted vector has to
  // be 1024 long.
  json::Value wide = json::Value::array();
  for (int i = 0; i < 1024; ++i) wide.push_back(0.5);
  server.script("/v1/embeddings", {Reply::of(500, "warming up"),
                                   Reply::of(200, json::Value{{"data", {{{"embedding", wide}}}}}.dump())});
  server.start_scripted();
  auto c = clip(server);
  auto first = c.image->dims();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("HTTP 500 Internal Server Error: warming up"))
      << first.error().message();
  // The failure above is not remembered: asking again after the 500 reaches the next scripted
  // answer and yields 1024.
  EXPECT_EQ(c.image->dims().value(), 1024u);
  EXPECT_EQ(c.text->dims().value(), 1024u);
  // The first request came from the image adapter, yet its input is a fixed sentence. Finding the
  // width needs no image.
  EXPECT_EQ(input_of(server.seen()[0]), "ovra model dimensions discovery request");
}

}  // namespace
