// Discovery of the hosted platform's model servers: records from the cluster listing, the provider
// rule, URL resolution, and the listing fetched from a fake platform on loopback.
#include "model/corvel/discovery.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace {

using namespace ovra::model;
using ovra::testing::LoopbackServer;
using Kind = ModelServerError::Kind;
namespace json = ovra::json;

// Builds one entry of the listing's "data" array. The functions are a raw JSON value so that a
// test can pass null or a list of mixed types. The defaults describe a ready server on an address
// without a path, so a caller spells out just the fields it varies.
json::Value cluster(std::string model, json::Value functions, std::string ingress = "http://10.0.0.5:8000",
                    std::string status = "MODEL_SERVER_CLUSTER_STATUS_READY") {
  return {{"name", "c-" + model}, {"ingressUri", ingress}, {"modelServingName", model}, {"functions", functions},
          {"status", status}};
}

// The last segment of a base path is dropped unless a slash follows it: "/serving" gives
// "/v1/embeddings", "/serving/" gives "/serving/v1/embeddings". A reference that starts with a
// slash replaces the whole path, and a query or fragment of the base is lost in either case.
TEST(Corvel, UrlResolutionAgreesWithUrljoin) {
  // Expected values from Python's urllib.parse.urljoin.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://h:8000/serving", "v1/embeddings", "http://h:8000/v1/embeddings"},
      {"http://h:8000/serving/", "v1/embeddings", "http://h:8000/serving/v1/embeddings"},
      {"http://h:8000", "v1/embeddings", "http://h:8000/v1/embeddings"},
      {"https://h/a/b/c", "v1/ranking", "https://h/a/b/v1/ranking"},
      {"https://h/a/b/c/", "v1/chat/completions", "https://h/a/b/c/v1/chat/completions"},
      {"http://h/x?q=1", "v1/infer", "http://h/v1/infer"},
      {"http://h/x#frag", "v1/infer", "http://h/v1/infer"},
      {"http://h/a/./b/../c", "v1/embeddings", "http://h/a/v1/embeddings"},
      {"http://h:7777/base/path", "/api/v1/model-server-clusters", "http://h:7777/api/v1/model-server-clusters"},
      {"http://h:7777", "/api/v1/model-server-clusters", "http://h:7777/api/v1/model-server-clusters"},
      {"http://user@h:7777/p?q#f", "/api/v1/model-server-clusters", "http://user@h:7777/api/v1/model-server-clusters"},
  };
  for (const auto& [base, ref, expected] : cases) EXPECT_EQ(resolve_url(base, ref).value(), expected) << base << " + " << ref;
  // A base without a scheme is an error, not a relative result.
  EXPECT_EQ(resolve_url("no scheme", "v1").error().kind(), Kind::UrlParseError);
}

// Tags decide first, and two known ones conflict even when they are the same tag. The model id is
// looked at once no tag is known, and if that fails too the error names both sources.
TEST(Corvel, ProviderRule) {
  struct Case {
    std::string model;
    std::vector<std::string> functions;
    std::string result;  // provider, or the error's message
  };
  // In the first row the message names nim_paddle_ocr first although its tag comes second in the
  // list. In the second, "other" between the two tags is skipped and does not hide the conflict.
  const Case cases[] = {
      {"x", {"ovra-openai-text-embeddings", "ovra-nim-ocr"},
       "ambiguous functions list: nim_paddle_ocr and openai_embeddings. Only one ovra function may be provided per "
       "model server"},
      {"x", {"ovra-nim-ocr", "other", "ovra-nim-ocr"},
       "ambiguous functions list: nim_paddle_ocr and nim_paddle_ocr. Only one ovra function may be provided per model "
       "server"},
      {"nvidia/nvclip", {"unknown", "tags"}, "nim_clip"},
      {"nvidia/nvclip", {"ovra-openai-reranking"}, "nim_reranking"},  // a tag wins over the model id
      {"meta/llama3-70b-instruct", {}, "nim_completions"},
      {"someone/else", {"unknown"},
       "unable to determine an OVRA provider: model has no known tag in \"functions\" list and also no known "
       "\"modelServingName\""},
  };
  for (const auto& c : cases) {
    auto p = get_provider_impl(c.model, c.functions);
    // Provider and error text share one expected column, so a success where an error was due fails
    // the comparison as well.
    EXPECT_EQ(p ? *p : p.error().message(), c.result);
  }
}

TEST(Corvel, RecordsFromTheListing) {
  // The first two records differ in model and in the slash that ends the ingress path. The third
  // mixes types in its functions, and the last has null there and a model no rule knows.
  json::Value body = {{"data",
                       {cluster("snowflake/arctic-embed-l", {"ovra-nemo-text-embeddings"}, "http://10.0.0.5:8000/serving"),
                        cluster("x/y", {"ovra-nemo-text-embeddings"}, "http://10.0.0.5:8000/serving/"),
                        cluster("nvidia/nvclip", {1, {{"a", 1}}, "unknown"}, "https://clip.internal", "PENDING"),
                        cluster("someone/else", nullptr, "http://10.0.0.9:9000/raw")}}};
  auto servers = ModelServer::list_from_json(body);
  ASSERT_TRUE(servers) << servers.error().message();
  // The indexes below reach up to 3, so a shorter list has to end the test here.
  ASSERT_EQ(servers->size(), 4u);
  const auto& s = *servers;
  EXPECT_EQ(s[0].url, "http://10.0.0.5:8000/v1/embeddings");
  EXPECT_EQ(s[0].name, "c-snowflake/arctic-embed-l");
  EXPECT_TRUE(s[0].ready);
  EXPECT_EQ(s[1].url, "http://10.0.0.5:8000/serving/v1/embeddings");
  // "unknown" is no known tag, so the model id supplies the provider, and with it the path to
  // append.
  EXPECT_EQ(s[2].url, "https://clip.internal/v1/embeddings");
  // The number and the object are dropped without failing the record. A string stays, known as a
  // tag or not.
  EXPECT_EQ(s[2].functions, std::vector<std::string>{"unknown"});
  // A server that is not ready is still listed; the status just clears the flag.
  EXPECT_FALSE(s[2].ready);
  EXPECT_EQ(s[3].url, "http://10.0.0.9:9000/raw");  // no provider: the ingress address as received
  EXPECT_TRUE(s[3].functions.empty());
  EXPECT_EQ(s[3].get_provider().error().kind(), Kind::NoProviderMatch);
  EXPECT_EQ(s[0].get_provider().value(), "nim_embeddings");
  // Compared as text, so the order of the keys and the compact form are part of what is pinned.
  EXPECT_EQ(s[0].get_config(),
            R"({"is_corvel_model":true,"model":"snowflake/arctic-embed-l","url":"http://10.0.0.5:8000/v1/embeddings"})");

  json::Value lacking = cluster("a/b", {});
  lacking.erase("ingressUri");
  json::Value bad_uri = cluster("a/b", {}, "not a url");
  json::Value no_status = cluster("a/b", {});
  // A status of the wrong type is reported like a missing one, as MissingKey, whereas a null
  // "data" is an InvalidType.
  no_status["status"] = 3;
  json::Value ambiguous = cluster("a/b", {"ovra-nim-ocr", "ovra-nim-ocr"});
  // The first row puts a good record before a bad one: a single bad record fails the whole
  // listing. An array as the body has no keys, so it lacks "data" too.
  const std::tuple<json::Value, Kind, std::string> failures[] = {
      {{{"data", {cluster("nvidia/nvclip", {}), lacking}}}, Kind::MissingKey, "ingressUri"},
      {{{"data", nullptr}}, Kind::InvalidType, "data"},
      {{{"items", json::Value::array()}}, Kind::MissingKey, "data"},
      {json::Value::array(), Kind::MissingKey, "data"},
      {{{"data", {no_status}}}, Kind::MissingKey, "status"},
      {{{"data", {bad_uri}}}, Kind::UrlParseError, ""},
  };
  for (const auto& [value, kind, message] : failures) {
    auto r = ModelServer::list_from_json(value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error().kind(), kind) << value.dump();
    // An empty expectation means that just the kind is checked.
    if (!message.empty()) {
      EXPECT_EQ(r.error().message(), message);
    }
  }
  // An ambiguous tag list drops the provider: the server is listed, get_provider names the conflict.
  auto listed = ModelServer::list_from_json({{"data", {ambiguous}}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).url, "http://10.0.0.5:8000");
  // The conflict did not stop the listing, so a caller learns of it when it asks for the provider.
  EXPECT_EQ(listed->at(0).get_provider().error().kind(), Kind::AmbiguousFunctions);
  // No servers is a valid answer, not an error.
  EXPECT_TRUE(ModelServer::list_from_json({{"data", json::Value::array()}}).value().empty());
}

// list_from_corvel takes no argument and gets its address from this variable, so one of these has
// to be alive during the call.
struct BaseUrl : ovra::testing::EnvVar {
  explicit BaseUrl(const std::string& url) : EnvVar("TORVANE_CORVEL_KB_MODEL_SERVER_URL", url.c_str()) {}
};

TEST(Corvel, ListingFromThePlatform) {
  LoopbackServer platform;
  // Atomic because the handler reads it while the test's own thread is busy in the client call.
  std::atomic<int> status = 200;
  platform.start([&status](const LoopbackServer::Request& req) {
    if (req.path != "/api/v1/model-server-clusters") return LoopbackServer::Reply::of(404, "<html>not here</html>");
    json::Value body = {{"data", {cluster("nvidia/nv-rerankqa-mistral-4b-v3", {}, "http://10.1.1.1:8000/")}}};
    return LoopbackServer::Reply::of(status, body.dump(), {{"Content-Type", "application/json"}});
  });
  {
    // The path and query of the configured address must not reach the request: the listing's path
    // starts at the root.
    BaseUrl base(platform.url("/some/own/path?x=1"));
    auto servers = ModelServer::list_from_corvel();
    ASSERT_TRUE(servers) << servers.error().message();
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ(servers->at(0).url, "http://10.1.1.1:8000/v1/ranking");
    ASSERT_EQ(platform.seen().size(), 1u);
    EXPECT_EQ(platform.seen()[0].method, "GET");
    EXPECT_EQ(platform.seen()[0].path, "/api/v1/model-server-clusters");
    // The listing is asked for without credentials.
    EXPECT_EQ(platform.seen()[0].header("authorization"), "");
  }
  {
    // Only a 2xx answer is a listing, however well its body reads as one.
    BaseUrl base(platform.url());
    const std::string where = " for url (" + platform.url("/api/v1/model-server-clusters") + ")";
    // An empty message marks the one code that must succeed. 304 shows that a code below 400 is
    // refused as well, in the wording of a client error.
    const std::pair<int, std::string> answers[] = {
        {203, ""},
        {500, "HTTP status server error (500 Internal Server Error)" + where},
        {503, "HTTP status server error (503 Service Unavailable)" + where},
        {404, "HTTP status client error (404 Not Found)" + where},
        {304, "HTTP status client error (304 Not Modified)" + where},
    };
    for (const auto& [code, message] : answers) {
      status = code;
      auto r = ModelServer::list_from_corvel();
      if (message.empty()) {
        EXPECT_TRUE(r && r->size() == 1u) << code;
      } else {
        ASSERT_FALSE(r) << code;
        EXPECT_EQ(r.error().kind(), Kind::Http) << code;
        EXPECT_EQ(r.error().message(), message);
      }
    }
    status = 200;
  }
  {
    // A body that is not JSON: the HTTP client's decode error.
    LoopbackServer html;
    // The status is 200, so the body alone can make this call fail.
    html.start([](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(200, "<html/>"); });
    BaseUrl base(html.url());
    auto r = ModelServer::list_from_corvel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Http);
  }
  {
    // A host outside the allow-list is refused before any connection.
    BaseUrl base(platform.url());
    ovra::runtime::egress::install_active(ovra::runtime::egress::AllowlistSource{"127.0.0.2", "ovra.egress_allowlist"});
    auto r = ModelServer::list_from_corvel();
    // Removed before the assertions, because a failing ASSERT leaves the test at once and the list
    // would stay active for later ones.
    ovra::runtime::egress::install_active(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Egress);
    EXPECT_EQ(r.error().message(), "egress to host \"127.0.0.1\" is not permitted by ovra.egress_allowlist");
    // One request from the first block and five from the status codes; the refused call added
    // none.
    EXPECT_EQ(platform.seen().size(), 6u);
  }
  {
    BaseUrl base("::not a url");
    auto r = ModelServer::list_from_corvel();
    ASSERT_FALSE(r);
    // A bad configured address is a ParseError, unlike a bad ingressUri inside a record, which is
    // a UrlParseError.
    EXPECT_EQ(r.error().kind(), Kind::ParseError);
  }
}

}  // namespace
