// The stores' HTTP client: the shared HTTP-client settings read and applied (a proxy that really
// carries the requests, a time limit, a user agent, certificates), which proxy a request takes and
// that this proxy, and nothing else, passes the allow-list, and the texts of failed requests.
#include "storage/http/store_http.hpp"
#include "storage/http/store_requests.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

namespace egress = ovra::runtime::egress;
namespace http = ovra::runtime::http;
using ovra::storage::HttpOptions;
using ovra::storage::StoreHttp;
using ovra::testing::EnvVar;
using ovra::testing::LoopbackServer;

namespace {

// Reduces a read result to one comparable string: the error's text, or "" for success. The table
// below can then state both outcomes in one column, and a row that expects success fails with the
// unexpected message in view.
std::string text_of(const std::expected<HttpOptions, ovra::storage::ObjectStoreError>& read) {
  return read ? "" : read.error().to_string();
}

TEST(StoreHttpOptions, ReadFromSettings) {
  using std::chrono::milliseconds;
  // The timeout column counts only for rows that succeed; rows with an error leave it nullopt and
  // it is not compared. A bare number means seconds and outer blanks are dropped, so " 45 " gives
  // 45,000 ms, and parts with units add up: "1m 30s" is 60,000 + 30,000 = 90,000 ms. Zero is
  // refused rather than read as "no limit". The proxy_url row pins that user:pw is cut out of the
  // address before it is quoted in the error.
  struct Case {
    std::map<std::string, std::string> settings;
    std::optional<milliseconds> timeout;
    std::string error;  // "" when the settings are usable
  } cases[] = {
      {{{"timeout", "30s"}}, milliseconds(30'000), ""},
      {{{"timeout", "1500ms"}}, milliseconds(1500), ""},
      {{{"timeout", "2min"}}, milliseconds(120'000), ""},
      {{{"timeout", "1m 30s"}}, milliseconds(90'000), ""},
      {{{"timeout", " 45 "}}, milliseconds(45'000), ""},
      {{{"timeout", "0.5s"}}, milliseconds(500), ""},
      {{{"timeout", "soon"}}, std::nullopt, R"(Generic Azure error: timeout "soon" is not a duration such as 30s, 1500ms or 2min (at most a day))"},
      {{{"timeout", "0s"}}, std::nullopt, R"(Generic Azure error: timeout "0s" is not a duration such as 30s, 1500ms or 2min (at most a day))"},
      {{{"timeout", "10 5s"}}, std::nullopt, R"(Generic Azure error: timeout "10 5s" is not a duration such as 30s, 1500ms or 2min (at most a day))"},
      {{{"timeout", "2 days"}}, std::nullopt, R"(Generic Azure error: timeout "2 days" is not a duration such as 30s, 1500ms or 2min (at most a day))"},
      {{{"timeout", ""}}, std::nullopt, R"(Generic Azure error: timeout "" is not a duration such as 30s, 1500ms or 2min (at most a day))"},
      {{{"proxy_url", "http://user:pw@[::1"}}, std::nullopt, R"(Generic Azure error: proxy_url "http://[::1" is not a URL with a host)"},
      {{{"user_agent", "ovra\r\nX-Injected: 1"}}, std::nullopt, "Generic Azure error: user_agent holds a control character"},
  };
  for (const auto& c : cases) {
    auto read = ovra::storage::read_http_options("Azure", c.settings);
    // Each row holds a single setting, so begin() is the value under test and serves as the label
    // of a failure.
    EXPECT_EQ(text_of(read), c.error) << c.settings.begin()->second;
    if (read) {
      EXPECT_EQ(read->timeout, c.timeout) << c.settings.begin()->second;
    }
  }
  // Switches are read without regard to case, and "on" counts as true just as "TRUE" does.
  auto all = ovra::storage::read_http_options("S3", {{"allow_http", "TRUE"}, {"allow_invalid_certificates", "on"},
                                                      {"proxy_url", "proxy.example:3128"}, {"user_agent", "ovra/1"}});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->allow_http);
  EXPECT_TRUE(all->allow_invalid_certificates);
  EXPECT_EQ(all->proxy_url, "http://proxy.example:3128");  // no scheme: plain http, as libcurl reads it
  EXPECT_EQ(all->user_agent, "ovra/1");
  // An unknown word such as "maybe" is not an error: the read succeeds and the switch stays false,
  // so a mistyped value cannot turn certificate checks off.
  auto none = ovra::storage::read_http_options("S3", {{"allow_http", "false"}, {"allow_invalid_certificates", "maybe"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->allow_http);
  EXPECT_FALSE(none->allow_invalid_certificates);
  // Settings that were not given must stay empty optionals rather than become defaults; one that
  // is filled makes the whole expression true.
  EXPECT_FALSE(none->timeout || none->proxy_url || none->user_agent);
}

// The environment's proxy variables, each set or removed for one case.
struct ProxyEnv {
  // Null is the default, so a row names just the variables it needs and the rest count as removed.
  const char *http_proxy = nullptr, *https_proxy = nullptr, *all_proxy = nullptr, *no_proxy = nullptr;
};

TEST(StoreHttpProxy, WhichProxyARequestTakes) {
  struct Case {
    ProxyEnv env;
    std::optional<std::string> proxy_url;
    std::string url, want;
  } cases[] = {
      {{}, std::nullopt, "https://b.s3.example/", ""},
      {{.https_proxy = "p.example:3128"}, std::nullopt, "https://b.s3.example/", "http://p.example:3128"},
      {{.https_proxy = "http://p.example:3128"}, std::nullopt, "http://b.s3.example/", ""},  // http_proxy only for http
      {{.http_proxy = "http://h.example"}, std::nullopt, "http://b.s3.example/", "http://h.example"},
      {{.all_proxy = "socks5h://a.example"}, std::nullopt, "https://b.s3.example/", "socks5h://a.example"},
      {{.https_proxy = "http://p.example", .no_proxy = "*"}, std::nullopt, "https://b.s3.example/", ""},
      {{.https_proxy = "http://p.example", .no_proxy = "other.example, s3.example"}, std::nullopt, "https://b.s3.example/", ""},
      {{.https_proxy = "http://p.example", .no_proxy = ".s3.example"}, std::nullopt, "https://S3.EXAMPLE/", ""},
      {{.https_proxy = "http://p.example", .no_proxy = "3.example"}, std::nullopt, "https://b.s3.example/", "http://p.example"},
      {{.https_proxy = "http://p.example", .no_proxy = "10.0.0.0/8"}, std::nullopt, "https://10.1.2.3:9000/", ""},
      {{.https_proxy = "http://p.example", .no_proxy = "10.0.0.0/8"}, std::nullopt, "https://11.1.2.3/", "http://p.example"},
      {{.https_proxy = "http://p.example", .no_proxy = "::1"}, std::nullopt, "https://[::1]:9000/", ""},
      // The location's own proxy takes every request; the environment's exemptions are not its.
      {{.https_proxy = "http://p.example", .no_proxy = "*"}, "http://own.example:8080", "https://b.s3.example/",
       "http://own.example:8080"},
  };
  for (const auto& c : cases) {
    // The guards live for one pass of the loop, so no row inherits the variables of the row
    // before. The upper-case spellings are cleared as well, or a proxy configured on the machine
    // that runs the tests could decide a row.
    EnvVar http_proxy("http_proxy", c.env.http_proxy), https_proxy("https_proxy", c.env.https_proxy),
        https_upper("HTTPS_PROXY", nullptr), all_proxy("all_proxy", c.env.all_proxy), all_upper("ALL_PROXY", nullptr),
        no_proxy("no_proxy", c.env.no_proxy), no_upper("NO_PROXY", nullptr);
    HttpOptions options;
    options.proxy_url = c.proxy_url;
    // The null allow-list keeps open() from refusing a row's proxy, so the table tests the choice
    // alone.
    auto client = StoreHttp::open("S3", options, nullptr);
    ASSERT_TRUE(client);
    // The null check matters because streaming a null char pointer is undefined behaviour, and
    // most rows leave no_proxy unset.
    EXPECT_EQ((*client)->proxy_for(c.url), c.want) << c.url << " no_proxy=" << (c.env.no_proxy ? c.env.no_proxy : "");
  }
}

// A forward proxy on 127.0.0.2 in front of the service on 127.0.0.1: it answers itself, so what it
// records shows that requests went through it.
TEST(StoreHttp, RequestsTakeTheProxyThatWasChecked) {
  // Cleared for the whole test, so that a route can come only from options.proxy_url or from the
  // http_proxy set further down.
  EnvVar http_proxy("http_proxy", nullptr), all_proxy("all_proxy", nullptr), all_upper("ALL_PROXY", nullptr);
  // Two loopback addresses are used because the allow-list goes by host: on one address with two
  // ports, no list could admit the service and refuse the proxy.
  LoopbackServer service, proxy("127.0.0.2");
  service.start([](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(200, "direct"); });
  proxy.start([](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(200, "proxied"); });
  const std::string target = service.url() + "/bucket/key";

  HttpOptions options;
  options.allow_http = true;
  options.proxy_url = proxy.url();
  options.user_agent = "ovra-test/1";
  {
    // Even an environment that exempts the host cannot send the request past the checked proxy.
    EnvVar no_proxy("no_proxy", "*");
    auto client = StoreHttp::open("S3", options, egress::parse_allowlist("127.0.0.0/8", "ovra.egress_allowlist"));
    ASSERT_TRUE(client) << client.error().to_string();
    auto response = (*client)->send((*client)->request(http::Method::Get, target).value(), "GET");
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->body, "proxied");
  }
  // Asserted rather than expected, because the next lines index the first entry.
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, target);  // the absolute form a proxy is sent
  EXPECT_EQ(proxy.seen()[0].header("User-Agent"), "ovra-test/1");
  EXPECT_TRUE(service.seen().empty());

  // The location's proxy outside the allow-list: no client, nothing sent.
  auto refused = StoreHttp::open("S3", options, egress::parse_allowlist("127.0.0.1", "ovra.egress_allowlist"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            R"(Generic egress_denied error: egress to host "127.0.0.2" is not permitted by ovra.egress_allowlist)");

  // The environment's proxy is checked for each request; a host it exempts goes direct, unchecked
  // proxy or not.
  options.proxy_url.reset();
  EnvVar env_proxy("http_proxy", "10.9.9.9:3128");
  auto client = StoreHttp::open("S3", options, egress::parse_allowlist("127.0.0.1", "ovra.egress_allowlist"));
  ASSERT_TRUE(client);
  // The refusal must name the proxy's host, without its port, and not the target, which the list
  // admits.
  auto denied = (*client)->request(http::Method::Get, target);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(),
            R"(Generic egress_denied error: egress to host "10.9.9.9" is not permitted by ovra.egress_allowlist)");
  // Set while the client is already open. The client that was refused above now goes direct, so
  // the environment has to be read anew for each request and not kept from open().
  EnvVar no_proxy("no_proxy", "127.0.0.1");
  auto direct = (*client)->send((*client)->request(http::Method::Get, target).value(), "GET");
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(direct->body, "direct");
  // Still the single request from the first block: neither the refused nor the direct one reached
  // the proxy.
  EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST(StoreHttp, RefusalsAndFailuresInTheStoresWords) {
  LoopbackServer service;
  service.start([](const LoopbackServer::Request& r) {
    // The Location names an address on which this test starts no server, so a followed redirect
    // could not end in the expected 307.
    if (r.path == "/moved") return LoopbackServer::Reply::of(307, "", {{"Location", "http://127.0.0.3/elsewhere"}});
    if (r.path == "/slow") {
      auto reply = LoopbackServer::Reply::of(200, "late");
      // Fifteen times the 100 ms limit set below, which leaves a wide margin on a slow machine.
      reply.delay = std::chrono::milliseconds(1500);
      return reply;
    }
    return LoopbackServer::Reply::of(503, "busy");
  });
  HttpOptions options;
  auto client = StoreHttp::open("GCS", options, nullptr).value();

  // Without allow_http the client still opens; it is request() that refuses, once it sees the
  // scheme. Nothing is sent, as the empty record confirms.
  auto plain = client->request(http::Method::Get, service.url() + "/x");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(),
            "Generic GCS error: the URL \"" + service.url() + "/x\" uses http, which is only spoken with allow_http");
  EXPECT_TRUE(service.seen().empty());

  options.allow_http = true;
  // The options are handed over at open(), so each change to them in this test is followed by a
  // new client.
  client = StoreHttp::open("GCS", options, nullptr).value();
  // An answer with an error status is still a successful send(); only status_error() turns it into
  // an error. For a redirect the text leaves out the words passed as the third argument, while for
  // the 503 below they follow the status.
  auto moved = client->send(client->request(http::Method::Get, service.url() + "/moved").value(), "GET").value();
  EXPECT_EQ(client->status_error("GET", moved, "words")->to_string(),
            "Generic GCS error: Error performing GET " + service.url() + "/moved: received redirect status 307, which is not followed");
  auto busy = client->send(client->request(http::Method::Get, service.url() + "/busy").value(), "GET").value();
  EXPECT_EQ(client->status_error("GET", busy, "ServiceUnavailable")->to_string(),
            "Generic GCS error: Error performing GET " + service.url() + "/busy: status 503: ServiceUnavailable");
  EXPECT_EQ(service.seen().size(), 2u);  // the Location was not requested

  // The time limit: the same slow answer is awaited without one and abandoned with one.
  EXPECT_TRUE(client->send(client->request(http::Method::Get, service.url() + "/slow").value(), "GET"));
  options.timeout = std::chrono::milliseconds(100);
  client = StoreHttp::open("GCS", options, nullptr).value();
  auto late = client->send(client->request(http::Method::Get, service.url() + "/slow").value(), "GET");
  ASSERT_FALSE(late);
  // Only the start is compared, which leaves the wording of the cause open. Unlike the status
  // errors above, this text does not carry the URL.
  EXPECT_TRUE(late.error().to_string().starts_with("Generic GCS error: Error performing GET request: "))
      << late.error().to_string();
}

TEST(StoreHttp, ServiceWordsReadOnlyFromAFailedAnswer) {
  // An object's or a page's bytes are never searched for an error: a 2xx passes as it came.
  auto client = StoreHttp::open("S3", HttpOptions{}, nullptr).value();
  const auto location = ovra::storage::Path::parse("a/b").value();
  struct Case {
    std::uint16_t status;
    bool failed;
  } cases[] = {{200, false}, {204, false}, {307, true}, {404, true}, {503, true}};
  for (const auto& c : cases) {
    // Both ways of judging an answer, for an object and for the store as a whole, must follow the
    // same rule.
    for (bool on_object : {false, true}) {
      // Counts the calls of the callback that digs the service's words out of a body. It is
      // declared inside the loop so that each combination starts from zero.
      int read = 0;
      ovra::storage::ServiceWords words = [&read](std::string_view body) {
        ++read;
        return std::string(body);
      };
      http::Response response;
      response.status = c.status;
      response.body = "the body";
      auto answer = on_object ? ovra::storage::object_answer(*client, "GET", location, response, words)
                              : ovra::storage::store_answer(*client, "GET", response, words);
      EXPECT_EQ(!answer, c.failed) << c.status;
      if (answer) {
        // The body must also come through unchanged. For a failed status only the failure is
        // required, not how often the callback ran.
        EXPECT_EQ(read, 0) << c.status << (on_object ? " on an object" : "");
        EXPECT_EQ(answer->body, "the body");
      }
    }
  }
}

TEST(StoreHttp, InvalidCertificatesOnlyWhenAllowed) {
  ovra::testing::TempDir dir("ovra-store-tls");
  // Makes a self-signed certificate whose name matches localhost. Nothing the client trusts has
  // signed it, so verification fails on trust and not on the name. The key has no passphrase,
  // because the server loads it unattended.
  const std::string cmd = "cd " + dir.path.string() +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem"
                          " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  LoopbackServer service("127.0.0.1", std::make_unique<httplib::SSLServer>((dir.path / "cert.pem").c_str(),
                                                                           (dir.path / "key.pem").c_str()));
  service.start([](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(200, "tls"); });
  const std::string url = "https://localhost:" + service.url().substr(service.url().rfind(':') + 1) + "/";

  HttpOptions options;
  auto strict = StoreHttp::open("S3", options, nullptr).value();
  // Only send() may fail: value() on the request shows that the URL itself was accepted. The same
  // URL then succeeds with the setting on, which rules out a dead server as the cause.
  EXPECT_FALSE(strict->send(strict->request(http::Method::Get, url).value(), "GET"));
  options.allow_invalid_certificates = true;
  auto lax = StoreHttp::open("S3", options, nullptr).value();
  auto response = lax->send(lax->request(http::Method::Get, url).value(), "GET");
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->body, "tls");
}

}  // namespace
