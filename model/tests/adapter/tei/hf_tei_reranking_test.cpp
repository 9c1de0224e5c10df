// HfTeiRerankingAdapter against a recording loopback server: the URL, headers and body, the
// server's rankings read strictly and kept in its order, statuses (429 is a plain one) and TLS.
#include "model/adapter/tei/hf_tei_reranking.hpp"
#include "common/json/text.hpp"
#include "model/assembler/model_assembler.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "model/tests/support/rankings.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <format>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace ovra;
using namespace ovra::model;
using ovra::testing::LoopbackServer;
using Reply = LoopbackServer::Reply;

// Builds the adapter through the assembler, so the provider name and the reading of the options
// are exercised as well. It throws on failure because the fatal gtest assertions cannot be used in
// a function that returns a value; gtest reports the exception as a failed test.
std::unique_ptr<RerankingAdapter> reranker(const std::string& options) {
  auto adapter =
      ModelAssembler::get_reranking_adapter(Model{"m", "hf_tei_reranking", json::parse(options).value()});
  if (!adapter) throw std::runtime_error(adapter.error().message());
  return std::move(*adapter);
}

// Shared by the tests as the document list; UrlHeadersAndBody takes its first 0, 1 or 2 entries.
const std::string_view two[] = {"alpha", "beta"};

TEST(HfTeiRerankingAdapter, UrlHeadersAndBody) {
  struct Case {
    // base is appended to the server's address. more is pasted into the options right after
    // api_key, so it has to begin with a comma when it is not empty.
    std::string base, more;
    std::size_t documents;
    std::string path, body;
  };
  // All trailing slashes go before /rerank is added: /tei/// becomes /tei/rerank. A base that
  // already ends in /rerank gets it a second time. Without options, raw_scores is false and
  // truncate is true, and an empty document list is still sent, as an empty texts array.
  const Case cases[] = {
      {"", "", 2, "/rerank",
       R"({"query":"q","raw_scores":false,"return_text":false,"texts":["alpha","beta"],"truncate":true})"},
      {"/", R"(, "truncate": false, "raw_scores": true)", 2, "/rerank",
       R"({"query":"q","raw_scores":true,"return_text":false,"texts":["alpha","beta"],"truncate":false})"},
      {"/tei///", "", 0, "/tei/rerank",
       R"({"query":"q","raw_scores":false,"return_text":false,"texts":[],"truncate":true})"},
      {"/rerank", "", 1, "/rerank/rerank",
       R"({"query":"q","raw_scores":false,"return_text":false,"texts":["alpha"],"truncate":true})"},
  };
  // A new server for each case keeps seen() down to that case's own request.
  for (const auto& c : cases) {
    LoopbackServer server;
    // An empty array counts as a valid answer even when documents were sent: the number of
    // rankings is not compared with the number of documents.
    server.start([](const LoopbackServer::Request&) { return Reply::of(200, "[]"); });
    // Doubled braces are literal braces to std::format; the single pairs take the address and the
    // extra options.
    auto out = reranker(std::format(R"({{"url": "{}", "api_key": "k"{}}})", server.url(c.base), c.more))
                   ->rerank_batch("q", std::span(two).first(c.documents));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->empty());
    auto seen = server.seen();
    // Fatal, because the checks below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  }
}

TEST(HfTeiRerankingAdapter, Answers) {
  struct Case {
    std::string body;
    ovra::testing::RankingPairs rankings;  // when it succeeds
    std::string context;                   // else the first line of the message
  };
  // An index must be a JSON integer that fits in signed 64 bits, so 1.0, 1e0 and
  // 9223372036854775808 are refused. An accepted one keeps its low 32 bits: 4294967297 is 2^32 + 1
  // and gives 1, while 2^63 - 1 has all low bits set and gives -1. Negative and repeated indexes
  // stay, in the server's order. When index and score are both bad, the index is reported.
  const Case cases[] = {
      {R"([{"index":1,"score":0.25,"text":null},{"index":0,"score":2}])", {{1, 0.25}, {0, 2.0}}, ""},
      {R"([{"index":-1,"score":-3.5}])", {{-1, -3.5}}, ""},
      {R"([{"index":4294967297,"score":1}])", {{1, 1.0}}, ""},
      {R"([{"index":9223372036854775807,"score":1}])", {{-1, 1.0}}, ""},
      {R"([{"index":0,"score":1},{"index":0,"score":1}])", {{0, 1.0}, {0, 1.0}}, ""},
      {R"([{"index":1.0,"score":1}])", {}, "Invalid index in ranking"},
      {R"([{"index":1e0,"score":1}])", {}, "Invalid index in ranking"},
      {R"([{"index":"1","score":1}])", {}, "Invalid index in ranking"},
      {R"([{"score":1}])", {}, "Invalid index in ranking"},
      {R"([{"index":9223372036854775808,"score":1}])", {}, "Invalid index in ranking"},
      {R"([[0,1]])", {}, "Invalid index in ranking"},
      {R"([{"index":"x","score":"y"}])", {}, "Invalid index in ranking"},
      {R"([{"index":0,"score":"0.5"}])", {}, "Invalid score in ranking"},
      {R"([{"index":0,"score":null}])", {}, "Invalid score in ranking"},
      {R"([{"index":0}])", {}, "Invalid score in ranking"},
      {R"({"rankings":[]})", {}, "Expected array of rankings"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, c.body); });
    auto out = reranker(std::format(R"({{"url": "{}"}})", server.url()))->rerank_batch("q", two);
    // An empty context marks a case that must succeed.
    if (c.context.empty()) {
      ASSERT_TRUE(out) << c.body << ": " << out.error().message();
      EXPECT_EQ(ovra::testing::pairs(*out), c.rankings) << c.body;
      continue;
    }
    ASSERT_FALSE(out) << c.body;
    // The request is quoted as the server received it, but the response is parsed and dumped
    // again, so the message shows its compact form and not the raw bytes. Every body in the table
    // is therefore valid JSON.
    EXPECT_EQ(out.error().message(), c.context + "\n Request: " + server.seen()[0].body +
                                         "\n Response: " + json::parse(c.body).value().dump());
  }
}

TEST(HfTeiRerankingAdapter, FailingStatusesAndBodies) {
  struct Case {
    Reply reply;
    std::string first_line;
  };
  // Retry-After does not change the 429 message, which has the same form as the 422 one. The last
  // entry stops at the parenthesis because the address after it contains the server's port.
  const Case cases[] = {
      {Reply::of(429, "slow down", {{"Retry-After", "3"}}), "HTTP 429: slow down"},
      {Reply::of(422, "bad input"), "HTTP 422: bad input"},
      {Reply::of(200, "not json"), "Invalid JSON response: error decoding response body for url ("},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return c.reply; });
    auto out = reranker(std::format(R"({{"url": "{}"}})", server.url()))->rerank_batch("q", two);
    ASSERT_FALSE(out);
    // All three failures have the same kind, so a caller cannot recognise a rate limit by it.
    EXPECT_EQ(out.error().kind(), ModelError::Kind::Any);
    const std::string m = out.error().message();
    EXPECT_TRUE(m.starts_with(c.first_line)) << m;
    EXPECT_NE(m.find("\n URL: " + server.url("/rerank") + "\n Request: {\"query\":\"q\""), std::string::npos)
        << m;
  }
  // The expected text comes from running the same reader on the same body, so the test does not
  // fix the reader's wording.
  LoopbackServer server;
  server.start([&](const LoopbackServer::Request&) { return Reply::of(200, "not json"); });
  auto out = reranker(std::format(R"({{"url": "{}"}})", server.url()))->rerank_batch("q", two);
  EXPECT_NE(out.error().message().find(json::parse("not json").error().message()), std::string::npos)
      << "the reader's message is shown";
}

TEST(HfTeiRerankingAdapter, TlsOptions) {
  ovra::testing::TempDir dir("ovra-tls");
  // Must come before the server is built, since SSLServer is given the paths of the certificate
  // and key.
  ovra::testing::write_loopback_certificates(dir.path);
  LoopbackServer server("127.0.0.1", std::make_unique<httplib::SSLServer>((dir.path / "srv.pem").c_str(),
                                                                          (dir.path / "srv.key").c_str()));
  server.start([](const LoopbackServer::Request&) { return Reply::of(200, R"([{"index":0,"score":1}])"); });
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before an adapter reads it.
  std::ofstream(dir.path / "not.pem") << "not a certificate";
  // Each call builds a new adapter over https with the given tls_config, pasted in as raw JSON, so
  // no TLS setting carries over between the steps.
  auto with_tls = [&](const std::string& tls) {
    return reranker(std::format(R"({{"url": "{}", "tls_config": {}}})", server.url("", "https"), tls))
        ->rerank_batch("q", two);
  };
  // With an empty configuration nothing vouches for the test's own certificate authority, so the
  // connection fails. The next two calls reach the same server, one by naming the authority and
  // one by skipping verification.
  auto refused = with_tls("{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("HTTP request failed: ")) << refused.error().message();
  EXPECT_TRUE(with_tls(std::format(R"({{"ca_path": "{}"}})", (dir.path / "ca.pem").string())));
  EXPECT_TRUE(with_tls(R"({"insecure_skip_verify": true})"));
  // Counted after the successful calls, so the final comparison shows that neither unusable CA
  // file let a request out.
  std::size_t sent = server.seen().size();
  // reranker would throw if creation failed, so the errors for a missing or malformed CA file come
  // from the rerank call itself.
  auto missing = with_tls(std::format(R"({{"ca_path": "{}"}})", (dir.path / "missing.pem").string()));
  EXPECT_EQ(missing.error().message(), "Failed to read CA file: No such file or directory (os error 2)");
  auto bad = with_tls(std::format(R"({{"ca_path": "{}"}})", (dir.path / "not.pem").string()));
  EXPECT_EQ(bad.error().message(), "Invalid CA PEM file: builder error");
  EXPECT_EQ(server.seen().size(), sent);
}

}  // namespace
