// EmbeddingsAdapter against a recording loopback service: request bodies and headers, chunking and
// the bound on requests in flight, response shapes, statuses, TLS and a cancel midway.
#include "model/adapter/openai/embeddings.hpp"
#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "model/tests/support/remote_embeddings.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "runtime/threading/io_runtimes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace ovra;
using namespace ovra::model;
using ovra::testing::LoopbackServer, ovra::testing::text_encoder, ovra::testing::views;
using Reply = LoopbackServer::Reply;

// One answer of one vector per text of a request, the vector naming the text's first byte.
Reply echo_vectors(const LoopbackServer::Request& r) {
  // A vector is two values wide, the byte and 0.5, so "a" gives [97, 0.5]. The first value tells a
  // test which text a vector belongs to, and the width of 2 is what the dims test expects.
  json::Value data = json::Value::array();
  for (const auto& t : ovra::testing::request_texts(r.body, "input")) data.push_back({{"embedding", {static_cast<int>(t[0]), 0.5}}});
  return Reply::of(200, json::Value{{"data", data}}.dump(), {{"Content-Type", "application/json"}});
}

// Builds the adapter's JSON options. `more` holds bare members without braces or a leading comma:
// `"model": "m"` gives {"url": "...", "model": "m"}, and an empty `more` adds no comma, which
// would break the JSON. The doubled braces are std::format's escape for a single one.
std::string options(const LoopbackServer& s, const std::string& more = "") {
  return std::format(R"({{"url": "{}"{}}})", s.url("/v1/embeddings"), more.empty() ? "" : ", " + more);
}

TEST(EmbeddingsAdapter, RequestBodiesAndHeaders) {
  struct Case {
    std::string provider, more;
    // Picks encode_query_batch over encode_batch, the only way a case tells queries from
    // documents.
    bool query;
    std::vector<std::string> texts;
    // One expected body per chunk, compared byte for byte, so key order and the absence of blanks
    // count. A chunk of one text sends a plain string, a larger one an array.
    std::vector<std::string> bodies;
    std::string authorization;  // as the service reads it: "Bearer " without a key loses its blank
  };
  // Three texts with a batch size of 2 make the chunks ["a","b"] and "c". The batch size
  // 18446744073709551615 is the largest 64-bit unsigned value: adding to it, as when rounding up a
  // chunk count, would wrap around, yet both texts must go out in one request. The nim provider
  // adds an input_type that differs between queries and documents, while "embeddings" sends one
  // only when the options name it.
  const Case cases[] = {
      {"openai_embeddings", "", false, {"a"}, {R"({"input":"a","model":"text-embedding-3-small"})"}, "Bearer"},
      {"embeddings", R"("model": "m", "max_batch_size": 2, "api_key": "k")", false, {"a", "b", "c"},
       {R"({"input":["a","b"],"model":"m"})", R"({"input":"c","model":"m"})"}, "Bearer k"},
      {"openai_embeddings", R"("model": "m")", true, {"q"}, {R"({"input":"q","model":"m"})"}, "Bearer"},
      {"nim_embeddings", R"("model": "m")", false, {"d"}, {R"({"input":"d","input_type":"passage","model":"m"})"}, "Bearer"},
      {"nim_embeddings", R"("model": "m")", true, {"q", "r"}, {R"({"input":["q","r"],"input_type":"query","model":"m"})"},
       "Bearer"},
      {"embeddings", R"("model": "m", "max_batch_size": 18446744073709551615)", false, {"a", "b"},
       {R"({"input":["a","b"],"model":"m"})"}, "Bearer"},
      {"embeddings", R"("model": "m", "input_type": "doc", "basic_auth": "u:p")", false, {"x"},
       {R"({"input":"x","input_type":"doc","model":"m"})"}, "Basic u:p"},
  };
  for (const auto& c : cases) {
    // A new service for each case, so that seen() holds this case's requests alone.
    LoopbackServer server;
    server.start(echo_vectors);
    auto adapter = text_encoder(c.provider, options(server, c.more));
    auto texts = views(c.texts);
    auto out = c.query ? adapter->encode_query_batch(texts) : adapter->encode_batch(texts);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), c.texts.size());
    // Comparing by position shows that the vectors come back in input order even when a later
    // chunk was answered first.
    for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ((*out)[i][0], static_cast<float>(c.texts[i][0]));
    auto seen = server.seen();
    std::vector<std::string> bodies;
    for (const auto& r : seen) {
      bodies.push_back(r.body);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/v1/embeddings");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("Authorization"), c.authorization);
    }
    // Chunks travel on connections of their own, so they may arrive in any order.
    std::ranges::sort(bodies);
    // A copy, since the case table is const and the sort works in place.
    auto expected = c.bodies;
    std::ranges::sort(expected);
    EXPECT_EQ(bodies, expected) << c.provider;
  }
}

TEST(EmbeddingsAdapter, EmptyBatchSendsNothingAndDimsAsksEachTime) {
  LoopbackServer server;
  server.start(echo_vectors);
  auto adapter = text_encoder("embeddings", options(server));
  // An empty batch is a success with an empty result, not an error.
  auto none = adapter->encode_batch({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server.seen().size(), 0u);
  // The value is the width of the vector that echo_vectors returns for the discovery text. The
  // second call must send a request again, so nothing may be remembered between the two.
  EXPECT_EQ(adapter->dims().value(), 2u);
  EXPECT_EQ(adapter->dims().value(), 2u);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The options name no model, so this also pins the default one.
  EXPECT_EQ(seen[0].body, R"({"input":"ovra model dimensions discovery request","model":"text-embedding-3-small"})");
}

// Ten chunks, three in flight, each answer let go newest first: never more than three requests at the
// service, three reached, the vectors in input order.
TEST(EmbeddingsAdapter, BoundedInFlightAndInputOrderWhateverTheAnswerOrder) {
  LoopbackServer server;
  // Holding starts before the service does, so that no early request can be answered ahead of the
  // loop below.
  server.hold();
  server.start(echo_vectors);
  // With a batch size of 1 each text is a chunk and a request of its own, ten in all.
  auto adapter = text_encoder("embeddings", options(server, R"("max_batch_size": 1, "max_concurrent_requests": 3)"));
  std::vector<std::string> texts;
  for (char c = 'a'; c < 'a' + 10; ++c) texts.emplace_back(1, c);
  // encode_batch returns only after its answers are in, so it runs on another thread while this
  // one lets them go. The future is declared after the adapter and the texts it borrows; its
  // destructor waits for the thread, so they outlive the call on an early return too.
  auto call = std::async(std::launch::async, [&] { return adapter->encode_batch(views(texts)); });
  for (std::size_t answered = 0; answered < 10; ++answered) {
    // Waits for the window to fill up again before each release. Up to seven answers, three
    // requests must be held; after eight only two are left, after nine one. A client that waited
    // for a whole group of three to finish before sending more would fail here.
    ASSERT_TRUE(server.wait_held(std::min<std::size_t>(3, 10 - answered)));
    server.release_newest();
  }
  auto out = call.get();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ((*out)[i][0], static_cast<float>('a' + i));
  // Equality checks both sides: the limit is not exceeded, and it is reached.
  EXPECT_EQ(server.max_in_progress(), 3u);
  EXPECT_EQ(server.seen().size(), 10u);
}

// More requests in flight than the runtime has threads: the threads share the limit out, and every
// request of it is at the service at once.
TEST(EmbeddingsAdapter, MoreInFlightThanTheRuntimeHasThreads) {
  const std::size_t threads = runtime::threading::GLOBAL_MODEL_RUNTIME().get()->size();
  // More requests than threads means that at least one thread has to carry several at once. With 4
  // threads the limit is 7, which does not divide evenly either.
  const std::size_t limit = threads + 3;
  if (limit > 30) GTEST_SKIP() << "the loopback service answers at most 32 requests at once";
  LoopbackServer server;
  server.hold();
  server.start(echo_vectors);
  auto adapter = text_encoder("embeddings", options(server, std::format(R"("max_batch_size": 1, "max_concurrent_requests": {})", limit)));
  std::vector<std::string> texts;
  // Four texts more than the limit, so that some have to wait and the bound is put to the test. At
  // most 34 texts run from '!' to 'B', all distinct printable ASCII; the second is a double quote,
  // which must survive JSON escaping.
  for (std::size_t i = 0; i < limit + 4; ++i) texts.emplace_back(1, static_cast<char>('!' + i));
  auto call = std::async(std::launch::async, [&] { return adapter->encode_batch(views(texts)); });
  // Succeeds only if the whole limit is at the service together, as no answer has been let go yet.
  ASSERT_TRUE(server.wait_held(limit));
  server.release_all();
  auto out = call.get();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*out)[i][0], static_cast<float>('!' + i));
  EXPECT_EQ(server.max_in_progress(), limit);
}

TEST(EmbeddingsAdapter, ResponseShapes) {
  struct Case {
    std::string body;
    // Expected in the order of the data array. The first case gives index 1 before index 0 and
    // still expects {1, 2} first, so the index field does not reorder anything.
    std::vector<Embedding> vectors;  // when it succeeds
    // Empty marks a case that must succeed. A context ending in ": " is only a prefix, as the
    // parser's own wording follows it.
    std::string context;             // else the first line of the message
  };
  // The boundaries worth knowing: 1e-50 underflows to 0 and is accepted, 3.4028235e38 is the
  // largest float, and 1e39 is an error rather than infinity. Of duplicate keys the last one wins,
  // for "data" as well as "embedding", which leaves {2}. Two vectors of widths 2 and 1 for a
  // single text report the widths, not the count, so the width check comes first. Text after the
  // closing brace is a parse error.
  const Case cases[] = {
      {R"({"data":[{"embedding":[1,2],"index":1},{"embedding":[3.5,4],"index":0}],"object":"list"})",
       {{1, 2}, {3.5f, 4}},
       ""},
      {R"({"data":[{"embedding":[0,1,-2]}]})", {{0, 1, -2}}, ""},
      {R"({"data":[{"embedding":[0.1]}]})", {{0.1f}}, ""},
      {R"({"data":[{"embedding":[1e-50, 1E2]}]})", {{0.0f, 100.0f}}, ""},
      {R"({"data":[{"embedding":[3.4028235e38]}]})", {{std::numeric_limits<float>::max()}}, ""},
      {R"({"data":[]})", {}, "Expected 1 embeddings, got 0 (chunk 1 of 1, texts 1 to 1)"},
      {R"({"data":[{"embedding":[1]},{"embedding":[2]}]})",
       {},
       "Expected 1 embeddings, got 2 (chunk 1 of 1, texts 1 to 1)"},
      {R"({"data":[{"embedding":[]}]})", {}, "Empty embedding"},
      {R"({"data":[{"embedding":[1,2]},{"embedding":[3]}]})", {}, "Embeddings of different widths"},
      {R"({"data":[{"embedding":[1e39,0]}]})", {}, "Number beyond the float range in embedding"},
      {R"({"data":[{"embedding":[0,-3.5e38]}]})", {}, "Number beyond the float range in embedding"},
      {R"({"data":[{"embedding":[9]}],"data":[{"embedding":[1],"object":"e","embedding":[2]}],"model":"m"})",
       {{2}},
       ""},
      {R"({"data":[{"embedding":[1]}]} x)", {}, "Failed to parse JSON: "},
      {R"({"data":[{"embedding":"abc"}]})", {}, "Malformed embedding"},
      {R"({"data":[{"vector":[1]}]})", {}, "Malformed embedding"},
      {R"({"data":[[1]]})", {}, "Malformed embedding"},
      {R"({"object":"list"})", {}, "Missing data array"},
      {R"({"data":{"embedding":[1]}})", {}, "Missing data array"},
      {R"([1,2])", {}, "Missing data array"},
      {R"({"data":[{"embedding":[1,"x"]}]})", {}, "Non-float in embedding"},
      {R"({"data":[{"embedding":[1,null]}]})", {}, "Non-float in embedding"},
      {R"({"data":[{"embedding":[1,2]})", {}, "Failed to parse JSON: "},
      {"", {}, "Failed to parse JSON: "},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, c.body); });
    auto adapter = text_encoder("embeddings", options(server, R"("model": "m")"));
    // As many texts as the answer has vectors when it succeeds, else one.
    const std::vector<std::string_view> texts(c.context.empty() ? c.vectors.size() : 1, "t");
    auto out = adapter->encode_batch(texts);
    if (c.context.empty()) {
      ASSERT_TRUE(out) << c.body << ": " << out.error().message();
      // Exact float comparison: 0.1 in the answer must become the same value as the literal 0.1f.
      EXPECT_EQ(*out, c.vectors) << c.body;
      continue;
    }
    ASSERT_FALSE(out) << c.body;
    std::string m = out.error().message();
    EXPECT_EQ(out.error().kind(), ModelError::Kind::Any);
    // A fixed context has to fill the first line completely, hence the newline; after a parser
    // prefix the text is left open.
    EXPECT_TRUE(m.starts_with(c.context + (c.context.ends_with(": ") ? "" : "\n")))
        << c.body << " gave " << m;
    if (!c.context.ends_with(": ")) {
      // The message quotes the response as re-serialized JSON, not as the bytes received, so the
      // expectation is built by parsing and dumping the body as well.
      EXPECT_EQ(m, c.context + "\n Request: {\"input\":\"t\",\"model\":\"m\"}\n Response: " +
                       json::parse(c.body).value().dump());
    } else {
      // A body that does not parse cannot be dumped as JSON; here the message names the URL and
      // the request instead.
      EXPECT_NE(m.find("\n URL: " + server.url("/v1/embeddings") + "\n Request: {\"input\":\"t\",\"model\":\"m\"}"),
                std::string::npos)
          << m;
    }
  }
}

TEST(EmbeddingsAdapter, FailingStatuses) {
  struct Case {
    Reply reply;
    std::string message;  // the whole message, or its first line for an Any
  };
  // The wait is 5s without a Retry-After header, the header's value when small (3), and 30s when
  // the service asks for 120. Status 599 has no standard reason phrase. The byte 0xff is not valid
  // UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {Reply::of(429, "slow down", {{"Retry-After", "120"}}), "Rate limited by model service (retry after 30s)"},
      {Reply::of(429, ""), "Rate limited by model service (retry after 5s)"},
      {Reply::of(429, "", {{"Retry-After", "3"}}), "Rate limited by model service (retry after 3s)"},
      {Reply::of(500, "oops"), "HTTP 500 Internal Server Error: oops"},
      {Reply::of(401, "no key"), "HTTP 401 Unauthorized: no key"},
      {Reply::of(599, "odd"), "HTTP 599 <unknown status code>: odd"},
      {Reply::of(502, "bad \xff gateway"), "HTTP 502 Bad Gateway: bad \xef\xbf\xbd gateway"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return c.reply; });
    auto adapter = text_encoder("embeddings", options(server));
    const std::string_view one[] = {"t"};
    auto out = adapter->encode_batch(one);
    ASSERT_FALSE(out);
    std::string m = out.error().message();
    // Without a newline find gives npos and substr keeps the whole message, so a rate limit error
    // is compared in full.
    EXPECT_EQ(m.substr(0, m.find('\n')), c.message);
    if (c.reply.status == 429) {
      EXPECT_EQ(out.error().kind(), ModelError::Kind::RateLimited);
    } else {
      // Together with the first line this fixes the whole message: nothing may follow the request.
      EXPECT_EQ(m.substr(m.find('\n')), "\n URL: " + server.url("/v1/embeddings") +
                                            "\n Request: {\"input\":\"t\",\"model\":\"text-embedding-3-small\"}");
    }
  }
}

// One request at a time, so that the script's answers meet the chunks in order.
TEST(EmbeddingsAdapter, EveryChunkRunsAndTheFirstFailureWins) {
  LoopbackServer server;
  Reply ok = Reply::of(200, R"({"data":[{"embedding":[1]}]})");
  // Chunks 2 and 4 fail with different statuses, so the message shows which of the two was kept.
  server.script("/v1/embeddings", {ok, Reply::of(503, "second"), ok, Reply::of(500, "fourth"), ok});
  server.start_scripted();
  auto adapter = text_encoder("embeddings", options(server, R"("max_batch_size": 1, "max_concurrent_requests": 1)"));
  const std::string_view texts[] = {"a", "b", "c", "d", "e"};
  auto out = adapter->encode_batch(texts);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("HTTP 503 Service Unavailable: second\n")) << out.error().message();
  // Five requests, so the failure of the second chunk did not stop the three after it.
  EXPECT_EQ(server.seen().size(), 5u);
  EXPECT_EQ(server.max_in_progress(), 1u);
}

// Each chunk must answer one vector per text: one chunk's extra vector would otherwise go to the
// next chunk's texts, and the call's total alone cannot tell. Chunks must agree on the width too.
TEST(EmbeddingsAdapter, EachChunkAnswersOneVectorPerText) {
  // Builds an answer with one vector per listed width: {2, 2, 2} gives three vectors of two
  // values, {} an empty data array.
  auto vectors = [](std::initializer_list<int> widths) {
    json::Value data = json::Value::array();
    for (int w : widths)
      data.push_back({{"embedding", std::vector<double>(static_cast<std::size_t>(w), 0.5)}});
    return Reply::of(200, json::Value{{"data", data}}.dump());
  };
  struct Case {
    std::vector<Reply> replies;  // the chunks' answers, in order
    std::string message;         // the first line
  };
  // In the first case 3 + 1 vectors equal the four texts, so only a count per chunk finds the
  // error. In the last one both chunks are consistent in themselves and differ only from each
  // other. Chunk and text numbers in the messages start at 1.
  const Case cases[] = {
      {{vectors({2, 2, 2}), vectors({2})}, "Expected 2 embeddings, got 3 (chunk 1 of 2, texts 1 to 2)"},
      {{vectors({2, 2}), vectors({})}, "Expected 2 embeddings, got 0 (chunk 2 of 2, texts 3 to 4)"},
      {{vectors({2, 2}), vectors({3, 3})},
       "Embeddings of different widths: 2 values in chunk 1, 3 in chunk 2"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.script("/v1/embeddings", c.replies);
    server.start_scripted();
    // Four texts make two chunks, and one request at a time ties the first scripted reply to the
    // first chunk.
    auto adapter =
        text_encoder("embeddings", options(server, R"("max_batch_size": 2, "max_concurrent_requests": 1)"));
    const std::string_view texts[] = {"a", "b", "c", "d"};
    auto out = adapter->encode_batch(texts);
    ASSERT_FALSE(out) << c.message;
    const std::string m = out.error().message();
    EXPECT_EQ(m.substr(0, m.find('\n')), c.message);
    // The second chunk is sent even when the first one's answer is already wrong.
    EXPECT_EQ(server.seen().size(), 2u);
  }
}

// No answer at all: nobody listening, or a host outside the allow-list (nothing sent).
TEST(EmbeddingsAdapter, NoAnswer) {
  LoopbackServer server;
  server.start(echo_vectors);
  const std::string_view texts[] = {"a", "b", "c"};
  {
    auto adapter = text_encoder("embeddings", R"({"url": "http://127.0.0.1:1/v1/embeddings"})");
    auto out = adapter->encode_batch(texts);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with("HTTP request failed: error sending request for url "))
        << out.error().message();
  }
  // The active allow-list outlives this test, so a destructor clears it; that also happens when an
  // ASSERT returns early, and later tests can reach the loopback service again.
  struct Restore {
    ~Restore() { runtime::egress::install_active(std::nullopt); }
  } restore;
  runtime::egress::install_active(runtime::egress::AllowlistSource{"127.0.0.2", "ovra.egress_allowlist"});
  auto adapter = text_encoder("embeddings", options(server, R"("max_batch_size": 1)"));
  auto out = adapter->encode_batch(texts);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ModelError::Kind::EgressError);
  EXPECT_NE(out.error().message().find("127.0.0.1"), std::string::npos) << out.error().message();
  // The earlier call went to port 1, so any request counted here would have slipped past the
  // allow-list.
  EXPECT_EQ(server.seen().size(), 0u);
}

// A cancel while the service holds its answers ends the call at once, canceled, and closes every
// connection of the call.
TEST(EmbeddingsAdapter, CancelAbortsEveryTransfer) {
  ovra::testing::ScopedHostHooks hooks;
  LoopbackServer server;
  server.hold();
  server.start(echo_vectors);
  auto adapter = text_encoder("embeddings", options(server, R"("max_batch_size": 1, "max_concurrent_requests": 2)"));
  const std::string_view texts[] = {"a", "b", "c", "d"};
  auto call = std::async(std::launch::async, [&] { return adapter->encode_batch(texts); });
  // Cancel only once both requests have arrived, so that it meets transfers under way and not a
  // call that has yet to send.
  ASSERT_TRUE(server.wait_held(2));
  hooks.cancel = true;
  // No answer is ever released, so the call can return only because of the cancel.
  auto out = call.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_canceled()) << out.error().message();
  // Waits instead of checking once, as the service notices a closed connection some time after the
  // client drops it.
  EXPECT_TRUE(server.wait_hung_up(2));
  // Four chunks with two in flight: the other two must not be sent after the cancel.
  EXPECT_EQ(server.seen().size(), 2u);
}

// A service with a certificate from a private CA: refused by default, accepted with that CA or
// with verification off. A CA file that cannot be read or is no PEM fails before anything is sent.
TEST(EmbeddingsAdapter, TlsOptions) {
  ovra::testing::TempDir dir("ovra-tls");
  ovra::testing::write_loopback_certificates(dir.path);
  LoopbackServer server("127.0.0.1", std::make_unique<httplib::SSLServer>((dir.path / "srv.pem").c_str(),
                                                                           (dir.path / "srv.key").c_str()));
  server.start(echo_vectors);
  // The temporary stream closes at the end of the statement, so the text is on disk before an
  // adapter reads the file.
  std::ofstream(dir.path / "not.pem") << "not a certificate";
  std::string url = server.url("/v1/embeddings", "https");
  // `tls` is a complete JSON object in text form, unlike the bare members options() takes; an
  // empty string leaves tls_config out, for the default behavior.
  auto with_tls = [&](const std::string& tls) {
    return text_encoder("embeddings", std::format(R"({{"url": "{}"{}}})", url, tls.empty() ? "" : ", \"tls_config\": " + tls));
  };
  const std::string_view one[] = {"t"};
  {
    auto out = with_tls("")->encode_batch(one);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with("HTTP request failed: ")) << out.error().message();
  }
  EXPECT_TRUE(with_tls(std::format(R"({{"ca_path": "{}"}})", (dir.path / "ca.pem").string()))->encode_batch(one));
  EXPECT_TRUE(with_tls(R"({"insecure_skip_verify": true})")->encode_batch(one));
  // The accepted calls above have already reached the service, so the later check compares with
  // this count and not with zero.
  std::size_t sent = server.seen().size();
  struct Case {
    std::string path, message;
  };
  // A directory is a case of its own: on Linux it can be opened for reading and fails only at the
  // read, with error 21 in place of 2.
  const Case bad[] = {
      {(dir.path / "missing.pem").string(), "Failed to read CA file: No such file or directory (os error 2)"},
      {dir.path.string(), "Failed to read CA file: Is a directory (os error 21)"},
      {(dir.path / "not.pem").string(), "Invalid CA PEM file: builder error"},
  };
  for (const auto& c : bad) {
    auto adapter = with_tls(std::format(R"({{"ca_path": "{}"}})", c.path));
    // Even an empty batch reports the bad CA file, so that check comes before the shortcut for no
    // texts. Creating the adapter does not fail; each call on it returns the same error.
    for (std::size_t n : {0u, 1u}) {
      auto out = adapter->encode_batch(std::span(one).first(n));
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.message);
    }
  }
  EXPECT_EQ(server.seen().size(), sent);
}

}  // namespace

namespace {

// Hostile sizes: a 40 MB answer is read whole; one above the client's body limit fails its chunk
// without being kept.
TEST(EmbeddingsAdapter, LargeAnswers) {
  auto answer = [](std::size_t floats) {
    std::string body = R"({"data":[{"embedding":[)";
    // Each number takes six characters, "0.125" and a comma, and 64 more cover the JSON around
    // them; this avoids repeated copying while the body grows to tens of megabytes.
    body.reserve(floats * 6 + 64);
    for (std::size_t i = 0; i < floats; ++i) body += i ? ",0.125" : "0.125";
    return body + "]}]}";
  };
  struct Case {
    std::size_t floats;
    bool ok;
  };
  // Dividing by the six characters per number turns a body size into a count: 40,000,000 / 6 gives
  // 6,666,666 floats, and 65 MiB, or 68,157,440 bytes, gives 11,359,573.
  for (const Case& c : {Case{40'000'000 / 6, true}, Case{(std::size_t{65} << 20) / 6, false}}) {
    LoopbackServer server;
    std::string body = answer(c.floats);
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, body); });
    auto adapter = text_encoder("embeddings", std::format(R"({{"url": "{}"}})", server.url("/v1/embeddings")));
    const std::string_view one[] = {"t"};
    auto out = adapter->encode_batch(one);
    if (c.ok) {
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_EQ(out->size(), 1u);
      EXPECT_EQ((*out)[0].size(), c.floats);
      // 0.125 is a power of two and exact in a float, so the last value can be compared directly;
      // with the size it shows that the answer was not cut short.
      EXPECT_EQ((*out)[0].back(), 0.125f);
    } else {
      ASSERT_FALSE(out);
      // Only the start of the message is fixed, so the limit's value is not pinned here. The
      // printed part is cut to 200 characters to keep a failure readable.
      EXPECT_TRUE(out.error().message().starts_with("HTTP request failed: response body larger than the limit of "))
          << out.error().message().substr(0, 200);
    }
  }
}

}  // namespace
