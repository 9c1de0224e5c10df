// HfTeiAdapter against a recording loopback service: URL, bodies, chunking, response shapes and
// statuses. What it shares with the OpenAI-style adapter (bound on requests in flight, TLS, cancel)
// is shown there.
#include "model/adapter/tei/hf_tei.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "model/tests/support/remote_embeddings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <string>
#include <vector>

namespace {

using namespace ovra;
using namespace ovra::model;
using ovra::testing::LoopbackServer;
using ovra::testing::text_encoder;
using ovra::testing::views;
using Reply = LoopbackServer::Reply;

// A bare array of vectors, one per text, each naming the text's first byte.
Reply echo_vectors(const LoopbackServer::Request& r) {
  // The first byte ties a vector to its text: "a" gives [97, 1.5]. The caller can then check that
  // results are in input order even when chunks are answered out of order. Texts must not be
  // empty, as t[0] is read.
  json::Value out = json::Value::array();
  for (const auto& t : ovra::testing::request_texts(r.body, "inputs")) out.push_back({static_cast<int>(t[0]), 1.5});
  return Reply::of(200, out.dump(), {{"Content-Type", "application/json"}});
}

TEST(HfTeiAdapter, UrlsAndBodies) {
  struct Case {
    std::string path, more;
    std::vector<std::string> texts;
    std::vector<std::string> bodies;
    // Used by the cases that do not name a path of their own.
    std::string request_path = "/embed";
  };
  // One-character texts from '0' (48) to 'W' (87): all distinct, and none needs escaping in JSON,
  // so the expected bodies can be put together by hand.
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(std::string(1, static_cast<char>('0' + i)));
  // Only the opening brackets are here; the closing ones are in the format strings of the table.
  std::string first32 = "[", last8 = "[";
  // Texts 0 to 31 go to the first chunk and 32 to 39 to the second. The comma is left out at 0 and
  // 32, where each list begins.
  for (int i = 0; i < 40; ++i) (i < 32 ? first32 : last8) += std::format("{}\"{}\"", (i == 0 || i == 32) ? "" : ",", forty[i]);
  // A single text is sent as a bare string and several as an array. Forty texts make two requests,
  // of 32 and 8. Trailing slashes are dropped before /embed is added, and a URL already ending in
  // /embed gets it again.
  const Case cases[] = {
      {"", "", {"a"}, {R"({"inputs":"a","normalize":true,"truncate":true,"truncation_direction":"Right"})"}},
      {"//", R"("normalize": false, "truncate": false, "truncation_direction": "Left")", {"a", "b"},
       {R"({"inputs":["a","b"],"normalize":false,"truncate":false,"truncation_direction":"Left"})"}},
      {"", "", forty,
       {std::format(R"({{"inputs":{}],"normalize":true,"truncate":true,"truncation_direction":"Right"}})", first32),
        std::format(R"({{"inputs":{}],"normalize":true,"truncate":true,"truncation_direction":"Right"}})", last8)}},
      {"/embed/", "", {"a"}, {R"({"inputs":"a","normalize":true,"truncate":true,"truncation_direction":"Right"})"},
       "/embed/embed"},
  };
  for (const auto& c : cases) {
    // Queries and documents must produce identical requests, so both entry points run against the
    // same expectations.
    for (bool query : {false, true}) {
      LoopbackServer server;
      server.start(echo_vectors);
      // The separating comma is added only when there are extra options, as a trailing one would
      // make the JSON invalid.
      auto options = std::format(R"({{"url": "{}"{}}})", server.url(c.path), c.more.empty() ? "" : ", " + c.more);
      auto adapter = text_encoder("hf_tei", options);
      auto texts = views(c.texts);
      auto out = query ? adapter->encode_query_batch(texts) : adapter->encode_batch(texts);
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_EQ(out->size(), c.texts.size());
      // Checked by position: the vectors must follow the order of the texts, whichever chunk was
      // answered first.
      for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ((*out)[i], (Embedding{static_cast<float>(c.texts[i][0]), 1.5f}));
      std::vector<std::string> bodies;
      for (const auto& r : server.seen()) {
        bodies.push_back(r.body);
        EXPECT_EQ(r.path, c.request_path);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // The options hold no api_key, yet the header is still sent, with the scheme alone.
        EXPECT_EQ(r.header("Authorization"), "Bearer");
      }
      std::ranges::sort(bodies);  // chunks may arrive in any order
      // The table is const, so a copy is sorted. Comparing sorted lists also catches a missing or
      // repeated chunk.
      auto expected = c.bodies;
      std::ranges::sort(expected);
      EXPECT_EQ(bodies, expected);
    }
  }
}

TEST(HfTeiAdapter, ResponsesAndStatuses) {
  struct Case {
    Reply reply;
    std::vector<Embedding> vectors;  // when it succeeds
    std::string first_line;          // else
  };
  const std::string request = R"({"inputs":"t","normalize":true,"truncate":true,"truncation_direction":"Right"})";
  // One text was sent, so exactly one vector is expected. Two vectors of widths 2 and 1 are
  // reported for their widths, not their count, so widths are checked first. -1e39 is a valid
  // double but lies beyond the float limit of about 3.4e38. A 429 has its own message with the
  // seconds from Retry-After, unlike the 413.
  const Case cases[] = {
      {Reply::of(200, "[[1, 2]]"), {{1, 2}}, ""},
      {Reply::of(200, "[[0.25, -1e3]]"), {{0.25f, -1000}}, ""},
      {Reply::of(200, "[]"), {}, "Expected 1 embeddings, got 0 (chunk 1 of 1, texts 1 to 1)"},
      {Reply::of(200, "[[1], [2]]"), {}, "Expected 1 embeddings, got 2 (chunk 1 of 1, texts 1 to 1)"},
      {Reply::of(200, "[[1, 2], [3]]"), {}, "Embeddings of different widths"},
      {Reply::of(200, "[[]]"), {}, "Empty embedding"},
      {Reply::of(200, "[[1, -1e39]]"), {}, "Number beyond the float range in embedding"},
      {Reply::of(200, R"({"error":"boom"})"), {}, "Expected array of embeddings"},
      {Reply::of(200, "[[0.1, \"x\"]]"), {}, "Non-float in embedding"},
      {Reply::of(200, "[1]"), {}, "Expected embedding to be an array"},
      {Reply::of(200, "[[1]"), {}, "Failed to parse JSON: "},
      {Reply::of(413, "too big"), {}, "HTTP 413 Payload Too Large: too big"},
      {Reply::of(429, "", {{"Retry-After", "3"}}), {}, "Rate limited by model service (retry after 3s)"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return c.reply; });
    auto adapter = text_encoder("hf_tei", std::format(R"({{"url": "{}"}})", server.url()));
    const std::string_view one[] = {"t"};
    auto out = adapter->encode_batch(one);
    if (c.first_line.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.vectors);
      continue;
    }
    ASSERT_FALSE(out);
    std::string m = out.error().message();
    EXPECT_TRUE(m.starts_with(c.first_line)) << m;
    // The message is compared in full except for unparsable JSON: there the reader's own text
    // follows the prefix, and parsing the body again for the expected text would fail.
    if (c.reply.status == 200 && !c.first_line.ends_with(": ")) {
      EXPECT_EQ(m, c.first_line + "\n Request: " + request + "\n Response: " + json::parse(c.reply.body).value().dump());
    }
    // A failing status adds a URL line and has no Response line, as the body is already in the
    // first line.
    if (c.reply.status == 413) {
      EXPECT_EQ(m, c.first_line + "\n URL: " + server.url("/embed") + "\n Request: " + request);
    }
  }
}

// The width is not remembered: each dims() call sends one request and measures the vector that
// comes back, here the pair from echo_vectors.
TEST(HfTeiAdapter, DimsAsksEachTime) {
  LoopbackServer server;
  server.start(echo_vectors);
  auto adapter = text_encoder("hf_tei", std::format(R"({{"url": "{}"}})", server.url()));
  EXPECT_EQ(adapter->dims().value(), 2u);
  EXPECT_EQ(adapter->dims().value(), 2u);
  EXPECT_EQ(server.seen().size(), 2u);
}

}  // namespace
