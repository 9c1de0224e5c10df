// NimRerankingAdapter against a recording loopback service: the URL as configured, the body, the
// rankings read strictly in the service's order with the offending value named, and 429 as a rate
// limit.
#include "model/adapter/nim/nim_reranking.hpp"
#include "common/json/text.hpp"
#include "model/assembler/model_assembler.hpp"
#include "model/remote/messages.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "model/tests/support/rankings.hpp"

#include <gtest/gtest.h>

#include <format>
#include <string>
#include <vector>

namespace {

using namespace ovra;
using namespace ovra::model;
using ovra::testing::LoopbackServer;
using Reply = LoopbackServer::Reply;

// The text in more is pasted behind the url and has to start with a comma. The url is taken whole,
// so a test decides about its trailing slash.
std::unique_ptr<RerankingAdapter> reranker(const std::string& url, const std::string& more = "") {
  auto options = std::format(R"({{"url": "{}"{}}})", url, more);
  auto adapter =
      ModelAssembler::get_reranking_adapter(Model{"m", "nim_reranking", json::parse(options).value()});
  // ASSERT macros cannot be used in a function that returns a value. The exception carries the
  // assembler's message into the test's failure.
  if (!adapter) throw std::runtime_error(adapter.error().message());
  return std::move(*adapter);
}

const std::string_view two[] = {"alpha", "beta"};

TEST(NimRerankingAdapter, UrlHeadersAndBody) {
  LoopbackServer server;
  server.start([](const LoopbackServer::Request&) { return Reply::of(200, R"({"rankings":[]})"); });
  // The trailing slash has to arrive at the server unchanged, as nothing is appended to or trimmed
  // from the configured URL. The basic_auth value is sent as written, "Basic u:p", so any encoding
  // is up to the configuration.
  auto adapter = reranker(server.url("/v1/retrieval/"), R"(, "model": "rr", "basic_auth": "u:p")");
  // With n = 0 a request is still made, carrying an empty list of passages, which is why two
  // requests are expected below.
  for (std::size_t n : {2u, 0u}) {
    auto out = adapter->rerank_batch("q", std::span(two).first(n));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->empty());
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/retrieval/");
  EXPECT_EQ(seen[0].body,
            R"({"model":"rr","passages":[{"text":"alpha"},{"text":"beta"}],"query":{"text":"q"}})");
  EXPECT_EQ(seen[1].body, R"({"model":"rr","passages":[],"query":{"text":"q"}})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic u:p");
}

TEST(NimRerankingAdapter, Answers) {
  struct Case {
    std::string body;
    // Pairs of index and logit, in the order in which the service gave them.
    ovra::testing::RankingPairs rankings;  // when it succeeds
    std::string context;                   // else the first line of the message
  };
  // An index has to be a JSON integer: 2.0 is refused although it is whole, while -1 passes, since
  // the range is not checked against the two passages. A logit may be any number, so 3 is read as
  // 3.0. If the member is missing, the message quotes the whole item, and if it has the wrong
  // type, just its value.
  const Case cases[] = {
      {R"({"rankings":[{"index":1,"logit":-2.5},{"index":0,"logit":3}],"usage":{}})",
       {{1, -2.5}, {0, 3.0}},
       ""},
      {R"({"rankings":[{"index":-1,"logit":0.5}]})", {{-1, 0.5}}, ""},
      {R"({"rankings":[{"index":2.0,"logit":1}]})", {}, "Invalid index: 2.0"},
      {R"({"rankings":[{"index":"1","logit":1}]})", {}, R"(Invalid index: "1")"},
      {R"({"rankings":[{"logit":1}]})", {}, R"(Invalid index: {"logit":1})"},
      {R"({"rankings":[7]})", {}, "Invalid index: 7"},
      {R"({"rankings":[{"index":0,"logit":"high"}]})", {}, R"(Invalid logit: "high")"},
      {R"({"rankings":[{"index":0}]})", {}, R"(Invalid logit: {"index":0})"},
      {R"({"rankings":{}})", {}, "Rankings not found"},
      {R"({"data":[]})", {}, "Rankings not found"},
      {R"([{"index":0,"logit":1}])", {}, "Rankings not found"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, c.body); });
    auto out = reranker(server.url("/v1/retrieval"))->rerank_batch("q", two);
    if (c.context.empty()) {
      ASSERT_TRUE(out) << c.body << ": " << out.error().message();
      // The comparison includes the order. The first case would fail if the adapter sorted by
      // logit or by index.
      EXPECT_EQ(ovra::testing::pairs(*out), c.rankings) << c.body;
      continue;
    }
    ASSERT_FALSE(out) << c.body;
    // The body is parsed and dumped for the expectation, so spaces in a case's text would not
    // matter.
    EXPECT_EQ(out.error().message(), c.context + "\n Request: " + server.seen()[0].body +
                                         "\n Response: " + json::parse(c.body).value().dump());
  }
}

// An index or logit of megabytes is quoted in the message, not carried whole.
TEST(NimRerankingAdapter, HugeValuesAreQuoted) {
  // 30 << 20 is 31,457,280 bytes, far above the length at which a quoted value is cut.
  const std::string huge(30 << 20, 'x');
  for (const auto& [body, context] :
       {std::pair{R"({"rankings":[{"index":")" + huge + R"(","logit":1}]})", std::string("Invalid index: ")},
        std::pair{R"({"rankings":[{"index":0,"logit":")" + huge + R"("}]})",
                  std::string("Invalid logit: ")}}) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, body); });
    auto out = reranker(server.url("/v1/retrieval"))->rerank_batch("q", two);
    ASSERT_FALSE(out);
    const std::string m = out.error().message();
    // The opening quote of the JSON string counts towards the limit, so answer_length - 1 of the x
    // characters follow it before the dots.
    EXPECT_TRUE(
        m.starts_with(context + "\"" + std::string(message::answer_length - 1, 'x') + "...\n Request: "))
        << m.substr(0, 100);
    // The offending value and the response each take up to answer_length. The 1000 leaves room for
    // the labels, the request and the dots.
    EXPECT_LT(m.size(), 2 * message::answer_length + 1000);
  }
}

TEST(NimRerankingAdapter, FailingStatuses) {
  struct Case {
    Reply reply;
    std::string first_line;
  };
  // Retry-After sets the seconds when present, otherwise they are 5. The message for 500 gives the
  // number without the status's name.
  const Case cases[] = {
      {Reply::of(429, "quota exceeded"), "Rate limited by model service (retry after 5s)"},
      {Reply::of(429, "", {{"Retry-After", "7"}}), "Rate limited by model service (retry after 7s)"},
      {Reply::of(500, "boom"), "HTTP 500: boom"},
      {Reply::of(200, "<html>"), "Invalid JSON response: error decoding response body for url ("},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return c.reply; });
    auto out = reranker(server.url("/v1/retrieval"))->rerank_batch("q", two);
    ASSERT_FALSE(out);
    const std::string m = out.error().message();
    EXPECT_TRUE(m.starts_with(c.first_line)) << m;
    EXPECT_EQ(out.error().kind() == ModelError::Kind::RateLimited, c.reply.status == 429);
    if (c.reply.status == 429) {
      // For a rate limit the first line is the entire message, so "quota exceeded" must not appear
      // in it.
      EXPECT_EQ(m, c.first_line) << "the body is no part of it";
    }
  }
}

}  // namespace
