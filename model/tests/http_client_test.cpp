// The egress-checked HTTP clients against fake servers on loopback (127.0.0.1, .2 and .3 are three
// hosts), started and stopped by each test.
#include "runtime/egress/client.hpp"
#include "common/text/utf8.hpp"
#include "runtime/threading/io_runtimes.hpp"
#include "model/error/model_error.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace ovra;
using runtime::egress::EgressBlockingClient;
using runtime::egress::EgressClient;

using ovra::testing::LoopbackServer;

// A TCP server on 127.0.0.1 that hands its first connection to `serve` (with the time the server may
// keep it), for behaviour below HTTP: a peer that never answers, or one that reads slowly.
class RawServer {
 public:
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns. Port 0 lets the system pick a free port.
  explicit RawServer(std::function<void(int fd)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd p{listener_, POLLIN, 0};
      // Wakes every 50 ms to look at closing_, so a server nobody connects to can still be
      // destroyed.
      while (!closing_ && ::poll(&p, 1, 50) == 0) {}
      if (closing_) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  // closing_ is read just before the accept, so a `serve` already running is waited for to its
  // end. The listener is closed after the join because the thread polls it until then.
  ~RawServer() {
    closing_ = true;
    thread_.join();
    ::close(listener_);
  }
  // The scheme is the caller's choice because the server speaks neither: with https it simply
  // receives the client's first handshake bytes.
  std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_) + "/x"; }

  // Reads what arrives until the peer closes: for the first `slow_for` `bytes` at a time with `pause`
  // between reads, then as fast as it comes. Sends `first` after the first read, and `last` once
  // `answer_after` bytes came or `patience` has passed.
  struct Reader {
    // By default no read is slow and `answer_after` is out of reach, so `last` goes out when
    // `patience` ends, after 60 seconds. That is much longer than the limits the tests set.
    std::chrono::milliseconds slow_for{0}, pause{0};
    std::size_t bytes = 1 << 16;
    std::size_t answer_after = SIZE_MAX;
    std::chrono::seconds patience{60};
    std::string first{}, last{};
  };
  // The settings are captured by value, since the returned function runs later on the server's
  // thread.
  static std::function<void(int)> reader(Reader how) {
    return [how](int fd) {
      auto start = std::chrono::steady_clock::now();
      std::vector<char> buffer(1 << 16);
      std::size_t received = 0;
      bool answered = false;
      while (received < how.answer_after && std::chrono::steady_clock::now() < start + how.patience) {
        pollfd p{fd, POLLIN, 0};
        // A quiet connection comes back here every 50 ms, so that the loop condition can notice
        // that `patience` is over.
        if (::poll(&p, 1, 50) == 0) continue;
        bool slow = std::chrono::steady_clock::now() < start + how.slow_for;
        // In the slow phase at most `bytes` are taken per read, so the socket buffers fill and the
        // client's upload is held back. `bytes` must not exceed the 64 KiB buffer.
        ssize_t n = ::recv(fd, buffer.data(), slow ? how.bytes : buffer.size(), 0);
        // Ends without sending `last`, and the thread then closes the connection.
        if (n <= 0) return;  // the client gave up
        received += static_cast<std::size_t>(n);
        // The exchange makes this happen once, on the first read. An empty `first` sends nothing.
        if (!std::exchange(answered, true)) ::send(fd, how.first.data(), how.first.size(), MSG_NOSIGNAL);
        if (slow) std::this_thread::sleep_for(how.pause);
      }
      ::send(fd, how.last.data(), how.last.size(), MSG_NOSIGNAL);
      // Keeps reading until the client closes. Closing with unread bytes in the socket could reset
      // the connection and lose the answer on its way.
      while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {}
    };
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// Installs an allow-list for the test and removes it afterwards.
struct Allow {
  // Has to exist before the client under test is built: a client keeps the list that was active at
  // that moment.
  explicit Allow(std::string list) { runtime::egress::install_active(runtime::egress::AllowlistSource{std::move(list), "ovra.egress_allowlist"}); }
  // Clears the list and does not put an earlier one back, so these do not nest.
  ~Allow() { runtime::egress::install_active(std::nullopt); }
};

// /r/N redirects (302) to /r/N-1; /r/0 answers with the method it saw.
void add_chain(httplib::Server& s) {
  // Each hop lowers the number by one, so /r/N takes N redirects and N+1 requests to reach the
  // answer. The route's pattern lets digits alone through to stoi.
  auto handler = [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n > 0)
      res.set_redirect("/r/" + std::to_string(n - 1), 302);
    else
      res.set_content(req.method + " " + req.body, "text/plain");
  };
  // Both methods are needed because a POST answered with 302 comes back as a GET for the rest of
  // the chain.
  s.Get(R"(/r/(\d+))", handler);
  s.Post(R"(/r/(\d+))", handler);
}

TEST(EgressClients, NineRedirectsAreFollowedTheTenthFails) {
  Allow allow("127.0.0.1");
  LoopbackServer a("127.0.0.1");
  add_chain(a.routes());
  a.start();
  auto client = EgressBlockingClient();

  auto nine = client.post(a.url("/r/9")).value().body("payload").send();
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->status, 200);
  EXPECT_EQ(nine->body, "GET ");  // a 302 turns the POST into a GET without body
  // The response carries the address it finally came from, not the one asked for.
  EXPECT_EQ(nine->url, a.url("/r/0"));

  auto ten = client.post(a.url("/r/10")).value().send();
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().kind(), runtime::http::Error::Kind::Redirect);
  // The requests run from /r/10 down to /r/1. The redirect that /r/1 answers with is the tenth, so
  // the error names /r/1 and /r/0 is never asked.
  EXPECT_EQ(ten.error().message(), "error following redirect for url (" + a.url("/r/1") + ")");
  ASSERT_TRUE(ten.error().cause());
  EXPECT_EQ(ten.error().cause()->message(), "too many redirects");
  // Running out of redirects stays a plain HTTP error; it must not look like a refusal by the
  // egress rules.
  EXPECT_EQ(model::ModelError(ten.error()).kind(), model::ModelError::Kind::HttpError);
  EXPECT_EQ(a.seen().size(), 10u + 10u);  // 10 requests each
}

// The redirect limit is a rule of its own and must hold when no allow-list is installed.
TEST(EgressClients, NoAllowListStillLimitsRedirects) {
  LoopbackServer a("127.0.0.1");
  add_chain(a.routes());
  a.start();
  auto r = EgressBlockingClient().post(a.url("/r/12")).value().send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause()->message(), "too many redirects");
}

TEST(EgressClients, WithoutAListARefusingScopeKeepsClientsOffTheServersOwnNetworks) {
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("yes", "text/plain"); });
  a.start();
  // Takes the port and path out of the server's address and puts a name in front. The text
  // "localhost" holds no address, so the refusal has to come from what the name resolves to.
  std::string by_name = "http://localhost:" + a.url("/x").substr(a.url("/x").rfind(':') + 1);
  for (const std::string& url : {a.url("/x"), by_name}) {
    SCOPED_TRACE(url);
    // The scope ends when the lambda returns, before the request is made. The refusal below
    // therefore shows that the client took the setting along when it was built.
    auto client = [] {
      runtime::egress::LocalAddressScope scope(true);
      return EgressBlockingClient();
    }();
    auto refused = client.post(url).value().send();
    ASSERT_FALSE(refused);
    model::ModelError e(refused.error());
    EXPECT_EQ(e.kind(), model::ModelError::Kind::EgressError);
    // "localhost" may resolve to the IPv4 or the IPv6 loopback address, so either is accepted in
    // the message.
    EXPECT_TRUE(e.message().starts_with("egress to address \"127.0.0.1\" is not permitted") ||
                e.message().starts_with("egress to address \"::1\" is not permitted"))
        << e.message();
    EXPECT_NE(refused.error().message().find("is not permitted"), std::string::npos);
  }
  // The route would have answered, so an empty record means that neither address got as far as a
  // request.
  EXPECT_TRUE(a.seen().empty());
  // The same request from a client built outside the scope, or under an allow-list, connects.
  EXPECT_TRUE(EgressBlockingClient().post(a.url("/x")).value().send());
  {
    Allow allow("127.0.0.1");
    // With a list that names the address, the list decides and the refusing scope does not add to
    // it.
    runtime::egress::LocalAddressScope scope(true);
    EXPECT_TRUE(EgressBlockingClient().post(a.url("/x")).value().send());
  }
  // The two permitted requests; the refused ones left no trace.
  EXPECT_EQ(a.seen().size(), 2u);
}

TEST(EgressClients, ABodyViewIsSentFromTheCallersBytesAndAChargeEndsABody) {
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  a.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(100000, 'b'), "text/plain"); });
  a.start();
  // Nothing moves before the wait: bytes changed after send() are the bytes that go, so none were
  // copied.
  std::string bytes(64 << 10, 'a');
  // The request holds a view, so `bytes` must stay alive and keep its size until the wait is over.
  auto pending = EgressClient().post(a.url("/echo")).value().body_view(bytes).send();
  std::fill(bytes.begin(), bytes.end(), 'z');
  auto echoed = pending.wait();
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->body, std::string(64 << 10, 'z'));

  // A charge that refuses ends the body as too large, however large the client's own limit.
  std::size_t charged = 0;
  // The callback gets the size of each piece and keeps a running sum. Once the sum passes 50000 it
  // returns false, about halfway through the 100000 byte body.
  auto limited = EgressClient()
                     .request(runtime::http::Method::Get, a.url("/big"))
                     .value()
                     .charge_body([&charged](std::size_t piece) { return (charged += piece) <= 50000; })
                     .send()
                     .wait();
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is_body_too_large());
  // The refused piece is already counted, so the sum ends above 50000; by how much depends on how
  // the body was cut into pieces.
  EXPECT_GT(charged, 50000u);
}

TEST(EgressClients, RedirectToAHostOffTheListIsDenied) {
  // The second address is on the list and unused here; the third, where the redirect leads, is
  // not.
  Allow allow("127.0.0.1, 127.0.0.2");
  LoopbackServer third("127.0.0.3");
  // A working route on the forbidden host: had the redirect been followed, the request would have
  // succeeded and been recorded.
  third.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("no", "text/plain"); });
  third.start();
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/go", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(third.url("/x?key=k"), 302); });
  a.start();

  auto r = EgressBlockingClient().post(a.url("/go")).value().send();
  ASSERT_FALSE(r);
  model::ModelError e(r.error());
  // The refusal comes out of send() as an HTTP error, and the conversion still has to recognise it
  // as an egress refusal. The message names the host alone, without the path or the key in the
  // query.
  EXPECT_EQ(e.kind(), model::ModelError::Kind::EgressError);
  EXPECT_EQ(e.message(), R"(egress to host "127.0.0.3" is not permitted by ovra.egress_allowlist)");
  EXPECT_TRUE(third.seen().empty());

  // The same through the async client.
  auto pending = EgressClient().post(a.url("/go")).value().send();
  auto async = pending.wait();
  ASSERT_FALSE(async);
  EXPECT_EQ(model::ModelError(async.error()).message(),
            R"(egress to host "127.0.0.3" is not permitted by ovra.egress_allowlist)");
}

TEST(EgressClients, CredentialsStayWithTheirOrigin) {
  // Created before the server that redirects to it, since that server's handler refers to this one
  // and must be gone first.
  LoopbackServer b("127.0.0.2");
  b.routes().Post("/sink", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  b.start();
  LoopbackServer a("127.0.0.1");
  // 307 and 308 both keep the method and body, so the two cases differ in whether the target is
  // another origin.
  a.routes().Post("/cross", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b.url("/sink"), 307); });
  a.routes().Post("/same", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here", 308); });
  a.routes().Post("/here", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  a.start();
  auto client = EgressBlockingClient();

  auto cross = client.post(a.url("/cross")).value().header("Authorization", "Bearer sk-secret").header("X-Trace", "1").body("{}").send();
  ASSERT_TRUE(cross) << cross.error().message();
  EXPECT_EQ(cross->body, "{}");  // 307 keeps method and body
  auto at_b = b.seen();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].method, "POST");
  // Just the credential is dropped on the way to the other host. An ordinary header such as
  // X-Trace still goes along.
  EXPECT_FALSE(at_b[0].headers.contains("Authorization"));
  EXPECT_TRUE(at_b[0].headers.contains("X-Trace"));

  auto same = client.post(a.url("/same")).value().header("Authorization", "Bearer sk-secret").body("b").send();
  ASSERT_TRUE(same);
  auto at_a = a.seen();
  // /cross, /same and /here, in that order, so the last entry is the request after the redirect
  // within one origin.
  ASSERT_EQ(at_a.size(), 3u);
  EXPECT_EQ(at_a[2].path, "/here");
  EXPECT_EQ(at_a[2].headers.find("Authorization")->second, "Bearer sk-secret");
}

TEST(EgressClients, DisabledRedirectsReturnTheRedirect) {
  Allow allow("127.0.0.1");
  LoopbackServer a("127.0.0.1");
  // The target is off the allow-list and nobody needs to listen there: a redirect that is not
  // followed is not checked either.
  a.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://127.0.0.3:1/x", 302); });
  a.start();
  auto client = EgressBlockingClient::builder().disable_redirects().build().value();
  auto r = client.request(runtime::http::Method::Get, a.url("/moved")).value().send();
  // The 302 is an ordinary response here, and its Location is handed to the caller as received.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(*r->headers.get("location"), "http://127.0.0.3:1/x");
  EXPECT_EQ(a.seen().size(), 1u);
}

TEST(EgressClients, UrlsAreCheckedBeforeAnythingIsSent) {
  // Built without a list, so these refusals concern the form of the URL alone. They come from
  // post(), before there is a request to send.
  auto client = EgressBlockingClient();
  struct Case {
    std::string url, message;
  };
  // The last row shows that a query is cut from the URL in the message: "?x=1" is gone.
  const Case unrestricted[] = {
      {"not a url", "invalid url: builder error"},
      {"", "invalid url: builder error"},
      {"file:///etc/passwd?x=1", "invalid url: builder error for url (file:///etc/passwd)"},
  };
  for (const auto& c : unrestricted) {
    ASSERT_TRUE(client.post("http://127.0.0.1:9/x"));  // a text that passed comes just before
    auto r = client.post(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), runtime::egress::EgressError::Kind::InvalidUrl);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Two lists follow each other with a client built under each, and then none is active. Each
  // client must go on applying the list it was built under.
  runtime::egress::install_active(runtime::egress::AllowlistSource{"127.0.0.1, 127.0.0.2", "ovra.egress_allowlist"});
  auto before = EgressBlockingClient();
  runtime::egress::install_active(runtime::egress::AllowlistSource{"127.0.0.2", "ovra.egress_allowlist"});
  auto after = EgressClient();
  runtime::egress::install_active(std::nullopt);
  EXPECT_TRUE(before.post("http://127.0.0.1:9/x"));  // its snapshot still has .1
  // No list is active any more, yet this client still refuses. Port 9 needs no server, as nothing
  // is sent.
  auto denied = after.post("http://127.0.0.1:9/x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), R"(egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist)");
  // Every request of a client is checked, the same text again or another one after it.
  for (const char* url : {"http://127.0.0.2:9/x", "http://127.0.0.2:9/x", "http://127.0.0.1:9/x", "http://127.0.0.1:9/x",
                          "http://127.0.0.2:9/x", "http://127.0.0.1:9/x"})
    EXPECT_EQ(static_cast<bool>(after.post(url)), std::string_view(url).starts_with("http://127.0.0.2")) << url;
}

TEST(EgressClients, BlanksAroundAndLineBreaksInsideTheUrlAreDropped) {
  Allow allow("127.0.0.1");
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/v1/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  a.start();
  std::string url = a.url("/v1/x");
  // Puts the break inside the path, giving "/v1", a line break, then "/x".
  url.insert(url.find("/x"), "\n");
  auto client = EgressBlockingClient();
  for (int i = 0; i < 2; ++i) {  // the second time the same text is not parsed again
    auto r = client.post("  " + url + "\n").value().send();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    // The cleaned address is what the response reports, so none of the dropped characters show up
    // again.
    EXPECT_EQ(r->url, a.url("/v1/x"));
  }
}

TEST(EgressClients, HeadersThatWouldSplitAreRefused) {
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  a.start();
  auto client = EgressBlockingClient();
  // Sent as given, the value would end its own line and add X-Injected as a second header.
  // header() does not report it; the error is kept until send().
  auto r = client.post(a.url("/x")).value().header("X-Key", "k\r\nX-Injected: 1").send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), runtime::http::Error::Kind::Builder);
  EXPECT_FALSE(client.post(a.url("/x")).value().header("Bad Name", "v").send());
  // A tab is a legal character inside a header value and must not be refused with the line breaks.
  EXPECT_TRUE(client.post(a.url("/x")).value().header("X-Tab", "a\tb").send());
  // Just the request with the tab reached the server.
  EXPECT_EQ(a.seen().size(), 1u);
}

// One client, one request after another (so on one reused connection handle), each with another
// method, path or header fields than the one before, or the same: every request goes out as it
// was built, nothing of an earlier one carried over.
TEST(EgressClients, EachRequestGoesOutAsBuilt) {
  LoopbackServer a("127.0.0.1");
  for (std::string path : {"/x", "/y"}) {
    a.routes().Post(path, [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    // HEAD has no route of its own, because httplib answers it from the one for GET.
    a.routes().Get(path, [](const httplib::Request&, httplib::Response& res) { res.set_content("got", "text/plain"); });
  }
  a.start();
  auto client = EgressBlockingClient();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    runtime::http::Method method;
    std::string path;
    Fields fields;
  };
  // The first two rows are equal, to cover a plain repeat. After that each row changes or drops
  // something, such as the content type in the third and the body in the fourth, so that a
  // leftover would show in the next request.
  const Case cases[] = {
      {runtime::http::Method::Post, "/x", {{"X-One", "1"}, {"Content-Type", "text/plain"}}},
      {runtime::http::Method::Post, "/x", {{"X-One", "1"}, {"Content-Type", "text/plain"}}},
      {runtime::http::Method::Post, "/y", {{"X-One", "2"}}},
      {runtime::http::Method::Get, "/y", {}},
      {runtime::http::Method::Head, "/x", {{"X-Two", "2"}}},
      {runtime::http::Method::Post, "/x", {{"X-Two", "2"}, {"Content-Type", "application/json"}}},
      {runtime::http::Method::Get, "/x", {{"X-One", "2"}}},
      {runtime::http::Method::Post, "/x", {}},
  };
  const char* names[] = {"POST", "GET", "HEAD"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto request = client.request(cases[i].method, a.url(cases[i].path)).value();
    for (const auto& [name, value] : cases[i].fields) request.header(name, value);
    if (cases[i].method == runtime::http::Method::Post) request.body("body " + std::to_string(i));
    auto r = request.send();
    ASSERT_TRUE(r) << r.error().message();
    // A HEAD answer has no body, although the route it runs through sets "got".
    std::string want = cases[i].method == runtime::http::Method::Post ? "body " + std::to_string(i)
                       : cases[i].method == runtime::http::Method::Get ? "got"
                                                               : "";
    EXPECT_EQ(r->body, want) << "request " << i;
  }
  auto seen = a.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Case& c = cases[i];
    // These positions match the order of `names`.
    int method = c.method == runtime::http::Method::Post ? 0 : c.method == runtime::http::Method::Get ? 1 : 2;
    EXPECT_EQ(seen[i].method, names[method]) << "request " << i;
    EXPECT_EQ(seen[i].path, c.path) << "request " << i;
    // Without a type of the caller's, a body goes without one (libcurl would add its form type).
    for (std::string name : {"X-One", "X-Two", "Content-Type"}) {
      auto given = std::ranges::find(c.fields, name, &Fields::value_type::first);
      // Collects every value sent under the name, so a header that goes out twice fails just like
      // one that is missing or left over.
      auto [first, last] = seen[i].headers.equal_range(name);
      std::vector<std::string> sent;
      for (auto it = first; it != last; ++it) sent.push_back(it->second);
      // A field the case does not give must be absent altogether, not present with an empty value.
      EXPECT_EQ(sent, given == c.fields.end() ? std::vector<std::string>{} : std::vector{given->second})
          << "request " << i << ", " << name;
    }
  }
}

// No request asks the server for leave to send its body ("Expect: 100-continue"), which many
// servers never give: small bodies and large ones, taking turns on one handle.
TEST(EgressClients, NoBodyWaitsForLeaveToGoOn) {
  LoopbackServer a("127.0.0.1");
  // Answers with the number of bytes received, so the response shows whether the whole body
  // arrived.
  auto size = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  };
  a.routes().Post("/x", size);
  a.routes().Put("/x", size);
  a.start();
  auto client = EgressBlockingClient();
  // libcurl adds the header by itself once a body is large enough. The sizes therefore sit on both
  // sides of 1024 bytes and well above 1 MiB, and a small body follows a large one to catch a
  // setting left on the handle.
  const std::size_t sizes[] = {0, 10, 1024, 1025, 3u << 20, 10, 2u << 20};
  for (runtime::http::Method method : {runtime::http::Method::Post, runtime::http::Method::Put})
    for (std::size_t n : sizes) {
      auto r = client.request(method, a.url("/x")).value().body(std::string(n, 'b')).send();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, std::to_string(n));
    }
  auto seen = a.seen();
  // Seven sizes for each of two methods, 14 requests in all.
  ASSERT_EQ(seen.size(), 2 * std::size(sizes));
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i].headers.count("Expect"), 0u) << "request " << i << ": " << seen[i].header("Expect");
}

// Requests with and without a time limit of their own take turns on one handle of a client: a
// limited one still tells a stalled body from a silent server, and no header line of any response
// ends up in a body.
TEST(EgressClients, LimitedAndUnlimitedRequestsTakeTurns) {
  using namespace std::chrono_literals;
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  a.start();
  auto client = EgressClient::builder().build().value();
  // Without a limit the timeout call is left out altogether. A failing ASSERT in here leaves just
  // the lambda, so the test goes on with the next request.
  auto echo = [&](std::optional<std::chrono::milliseconds> limit, const std::string& text) {
    auto request = client.post(a.url("/echo")).value();
    request.body(text);
    if (limit) request.timeout(*limit);
    auto r = request.send().wait();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, text);
  };
  // The second round starts on a client whose last request timed out, so an unlimited request is
  // also tried right after a failed one.
  for (int round = 0; round < 2; ++round) {
    echo(std::nullopt, "one");
    echo(30s, "two");
    echo(std::nullopt, "three");
    // Promises 100 bytes, sends the 7 of "partial" and then goes quiet, while keeping the
    // connection open.
    RawServer stalled(RawServer::reader({.first = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"}));
    auto r = client.post(stalled.url("http")).value().timeout(1s).send().wait();
    ASSERT_FALSE(r) << r->body;
    EXPECT_TRUE(r.error().is_timeout()) << r.error().source()->message();
    // The head had arrived, so the timeout counts against the body. A server that says nothing at
    // all gives the kind Request instead.
    EXPECT_EQ(r.error().kind(), runtime::http::Error::Kind::Body);
  }
}

TEST(EgressClients, StatusErrorsAndConnectionFailures) {
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "3");
  });
  a.start();
  auto r = EgressBlockingClient().post(a.url("/busy?api_key=SECRET")).value().send();
  // A 429 is still a response, with its status and headers to read. It turns into an error when
  // error_for_status() is called.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(*r->headers.get("retry-after"), "3");
  // Consumes the response, which is why the headers are checked before this line.
  auto failed = std::move(*r).error_for_status();
  ASSERT_FALSE(failed);
  // The route was called with a key in its query, and the message shows the address without it.
  EXPECT_EQ(failed.error().message(), "HTTP status client error (429 Too Many Requests) for url (" + a.url("/busy") + ")");

  // Nobody listens on port 1.
  auto refused = EgressBlockingClient().post("http://127.0.0.1:1/x?token=SECRET").value().send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), runtime::http::Error::Kind::Request);
  EXPECT_EQ(refused.error().message(), "error sending request for url (http://127.0.0.1:1/x)");
  ASSERT_TRUE(refused.error().source());
  // The underlying cause is often logged as well, so it must not carry the query either.
  EXPECT_EQ(refused.error().source()->message().find("SECRET"), std::string::npos);
}

TEST(EgressClients, AsyncRequestsShareOneConnectionPool) {
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  a.start();
  EgressClient client;
  // At most 4 new connections at once: the fake server's listen backlog is small.
  constexpr int total = 200, in_flight = 4;
  std::vector<std::string> bodies(total);
  runtime::threading::GLOBAL_MODEL_RUNTIME().get()->block_on([&](std::stop_token stop) {
    // `pending` and `index` run in parallel: the request at a position in one has its number at
    // the same position in the other.
    std::vector<runtime::http::PendingResponse> pending;
    std::vector<int> index;
    int next = 0;
    while (next < total || !pending.empty()) {
      // Tops the window up to four. When any request finishes, its place goes to the next number,
      // until all 200 are sent and answered.
      while (next < total && static_cast<int>(pending.size()) < in_flight) {
        pending.push_back(client.post(a.url("/echo")).value().json({{"i", next}}).send());
        index.push_back(next++);
      }
      // Gives a position in `pending`, not the number of the request, so `index` is needed to find
      // where the body belongs.
      std::size_t i = runtime::http::wait_any(pending, stop);
      auto r = pending[i].wait(stop);
      // A failure leaves its text in the body's place, so the comparison at the end shows what
      // went wrong.
      bodies[index[i]] = r ? r->body : r.error().message();
      // Both lists lose the same position, otherwise later answers would be filed under the wrong
      // number.
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      index.erase(index.begin() + static_cast<std::ptrdiff_t>(i));
    }
  });
  for (int i = 0; i < total; ++i) EXPECT_EQ(bodies[i], "{\"i\":" + std::to_string(i) + "}");
}

// A client built after another with the same settings takes over its open connections; its own
// allow-list still decides every request, and other settings never share a connection.
TEST(EgressClients, ALaterClientReusesTheConnectionsOfAFinishedOne) {
  LoopbackServer a("127.0.0.1");
  // Answers with the client's own port. Two requests that report the same port used the same
  // connection, and a new connection shows another one.
  a.routes().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  a.start();
  auto port_seen = [&](const EgressBlockingClient& client) {
    auto r = client.request(runtime::http::Method::Get, a.url("/port")).value().send();
    return r ? r->body : r.error().message();
  };
  // The client lasts just for this call. What it leaves open is what the later clients are
  // measured against.
  const std::string first = port_seen(EgressBlockingClient());
  EXPECT_EQ(port_seen(EgressBlockingClient()), first);
  // A different body limit or redirect rule counts as other settings, so these two open
  // connections of their own.
  EXPECT_NE(port_seen(EgressBlockingClient::builder().max_body_size(1000).build().value()), first);
  EXPECT_NE(port_seen(EgressBlockingClient::builder().disable_redirects().build().value()), first);
  {  // two clients at once: the second cannot have the connections the first holds
    EgressBlockingClient one, two;
    // This client takes the kept connection and is still alive when the next one asks, so that one
    // has to open another.
    EXPECT_EQ(port_seen(one), first);
    EXPECT_NE(port_seen(two), first);
  }
  {
    Allow allow("127.0.0.2");
    // An open connection to this host is at hand, yet the request is refused before one is picked.
    auto denied = EgressBlockingClient().request(runtime::http::Method::Get, a.url("/port"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), R"(egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist)");
  }
  // The clients in between neither used up nor closed the first connection.
  EXPECT_EQ(port_seen(EgressBlockingClient()), first);
}

TEST(EgressClients, ABodyCanBeReadAsItArrives) {
  std::string big(5 << 20, '\0');
  // The pattern repeats every 23 bytes, which no power of two divides evenly, so a lost piece of
  // such a size shifts the text and shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  LoopbackServer a("127.0.0.1");
  a.routes().Get("/file", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/blob", 302); });
  a.routes().Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Linked-Etag", "abc");
    res.set_content(big, "application/octet-stream");
  });
  a.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  a.start();
  // A body read piece by piece is not bound by the limit of bodies read into memory.
  auto client = EgressBlockingClient::builder().max_body_size(1 << 20).build().value();

  auto pending = client.request(runtime::http::Method::Get, a.url("/file")).value().send_streaming();
  // Returns once the head of the final response is there, after the redirect, with the body still
  // to be read.
  auto head = pending.wait_head();
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(*head->headers.get("x-linked-etag"), "abc");
  EXPECT_EQ(head->url, a.url("/blob"));
  std::string got;
  std::size_t pieces = 0;
  for (;;) {
    auto chunk = pending.next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().message();
    // An empty piece marks the end of the body. A broken transfer is an error instead, so the two
    // cannot be confused.
    if (chunk->empty()) break;
    got += *chunk;
    ++pieces;
  }
  // The size is compared first, and the contents as a plain truth value, so that a failure does
  // not print 5 MiB of text.
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  // More than one piece shows that the body was not gathered first and handed over whole.
  EXPECT_GT(pieces, 1u);

  auto empty = client.request(runtime::http::Method::Get, a.url("/empty")).value().send_streaming();
  auto empty_head = empty.wait_head();
  ASSERT_TRUE(empty_head);
  EXPECT_EQ(empty_head->status, 204);
  // A 204 has no body, so the very first piece is already the end.
  EXPECT_EQ(empty.next_chunk().value(), "");

  auto refused = client.request(runtime::http::Method::Get, "http://127.0.0.1:1/x").value().send_streaming();
  // Starting a streamed request returns no error of its own; a failed connection is reported by
  // the wait for the head.
  EXPECT_FALSE(refused.wait_head());
}

TEST(EgressClients, TheResponseTimeLimitEndsASilentWait) {
  // Declared before the server, because its handler uses all three until the server has stopped.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/silent", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    // Holds the answer until the test lets go. The 20 seconds end the wait if that never happens.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  a.start();
  auto client = EgressBlockingClient::builder().timeout(std::chrono::seconds(1)).build().value();
  auto r = client.post(a.url("/silent")).value().send();
  {
    std::lock_guard lock(m);
    // Released before the assertions, so that a failure does not leave the server waiting for its
    // handler.
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout());
  // No head had arrived, so the timeout belongs to the request and not to the body.
  EXPECT_EQ(r.error().kind(), runtime::http::Error::Kind::Request);
}

// The time limit is a deadline on the wall clock: the wait for the head runs from the start of the
// request, through the TLS handshake and the upload of the body; each wait for the body has its own.
// Each server below would keep the client busy for a minute without one.
TEST(EgressClients, TheResponseTimeLimitCoversEveryWait) {
  using namespace std::chrono_literals;
  // A complete, valid answer: a client that merely waited longer would succeed, so the case cannot
  // pass by accident.
  const std::string late = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate";
  struct Case {
    std::string name, scheme;
    std::function<void(int)> serve;
    std::size_t upload;
    runtime::http::Error::Kind kind;
  };
  // In the slow upload about 300 reads of 1 KiB fit into 3 seconds, some 300 KiB of 64 MiB. Bytes
  // keep moving all the time, so a limit on idle time alone would never strike; a deadline of 1
  // second does.
  const Case cases[] = {
      // takes the client's hello and never answers it
      {"stalled handshake", "https", RawServer::reader({.last = "garbage\r\n\r\n"}), 0, runtime::http::Error::Kind::Request},
      // takes the upload slowly for a while, then quickly, and answers once it has all of it
      {"slow upload", "http",
       RawServer::reader({.slow_for = 3s, .pause = 10ms, .bytes = 1024, .answer_after = 64u << 20, .last = late}),
       64u << 20,
       runtime::http::Error::Kind::Request},
      // sends the head and a part of the body, then nothing
      {"stalled body", "http", RawServer::reader({.first = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"}), 0,
       runtime::http::Error::Kind::Body},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, since it serves one connection and then ends.
    RawServer server(c.serve);
    auto client = EgressBlockingClient::builder().timeout(1s).skip_tls_verification().build().value();
    auto r = client.post(server.url(c.scheme)).value().body(std::string(c.upload, 'u')).send();
    ASSERT_FALSE(r) << c.name << ": " << r->body;
    EXPECT_TRUE(r.error().is_timeout()) << c.name << ": " << r.error().source()->message();
    // Timeouts before the head are of kind Request. Just the stalled body, whose head had come, is
    // of kind Body.
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
}

// A body that keeps arriving is not cut by the limit, which bounds each wait, not the transfer.
TEST(EgressClients, AsLongAsTheBodyArrivesTheTransferGoesOn) {
  using namespace std::chrono_literals;
  LoopbackServer a("127.0.0.1");
  a.routes().Get("/paced", [](const httplib::Request&, httplib::Response& res) {
    // The count lives in the provider itself. Calls 1 to 25 send one byte after 100 ms each and
    // the 26th ends the body, so the transfer takes about 2.5 seconds against a limit of 1 second.
    res.set_chunked_content_provider("text/plain", [n = 0](std::size_t, httplib::DataSink& sink) mutable {
      if (n++ == 25) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      sink.write("x", 1);
      return true;
    });
  });
  a.start();
  auto client = EgressBlockingClient::builder().timeout(1s).build().value();
  auto r = client.request(runtime::http::Method::Get, a.url("/paced")).value().send();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, std::string(25, 'x'));
}

// /bytes/N answers N bytes, with a length or chunked (?chunked), with any status (?status=).
void add_bytes(httplib::Server& s) {
  // One block shared by all answers, static because providers still read it after the handler has
  // returned. N may not exceed its 40 MiB, as the answers are cut from its start.
  static const std::string source(40u << 20, 'b');
  auto handler = [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = std::stoul(req.matches[1]);
    if (req.has_param("status")) res.status = std::stoi(req.get_param_value("status"));
    if (!req.has_param("chunked")) {
      res.set_content(source.data(), n, "application/octet-stream");
      return;
    }
    // Each call sends the next piece of at most 64 KiB, and the body ends when the sum reaches N.
    // Without a length in the head, the client cannot know the size before it has read that far.
    res.set_chunked_content_provider("application/octet-stream", [n, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
      if (sent == n) {
        sink.done();
        return true;
      }
      std::size_t piece = std::min<std::size_t>(n - sent, 1 << 16);
      sent += piece;
      // The result is false once the client has gone, which tells httplib to stop calling.
      return sink.write(source.data(), piece);
    });
  };
  s.Get(R"(/bytes/(\d+))", handler);
  s.Post(R"(/bytes/(\d+))", handler);
}

TEST(EgressClients, BodiesReadIntoMemoryAreBounded) {
  LoopbackServer a("127.0.0.1");
  add_bytes(a.routes());
  a.start();
  constexpr std::size_t limit = 1u << 20;
  const std::string forty_mb = std::to_string(40u << 20);
  struct Case {
    std::string path;
    bool fits;
  };
  // The large bodies come with and without a length, so both an early refusal and one during the
  // read are covered. The limit itself still fits and one byte more does not.
  const Case cases[] = {
      {"/bytes/" + forty_mb, false},
      {"/bytes/" + forty_mb + "?chunked", false},
      {"/bytes/" + forty_mb + "?status=500", false},  // an error page is a body like any other
      {"/bytes/" + std::to_string(limit + 1) + "?chunked", false},
      {"/bytes/" + std::to_string(limit) + "?chunked", true},
      {"/bytes/" + std::to_string(limit), true},
  };
  auto blocking = EgressBlockingClient::builder().max_body_size(limit).build().value();
  auto async = EgressClient::builder().max_body_size(limit).build().value();
  for (const auto& c : cases) {
    auto from_blocking = blocking.post(a.url(c.path)).value().send();
    auto from_async = async.post(a.url(c.path)).value().send().wait();
    // Both clients must give the same result for the same path.
    for (const auto* r : {&from_blocking, &from_async}) {
      if (c.fits) {
        ASSERT_TRUE(*r) << c.path << ": " << r->error().message();
        EXPECT_EQ((*r)->body.size(), limit);
        continue;
      }
      ASSERT_FALSE(*r) << c.path;
      EXPECT_TRUE(r->error().is_body_too_large()) << c.path;
      EXPECT_EQ(r->error().kind(), runtime::http::Error::Kind::Body);
      // The message shows the address without its query. For a path without a question mark, find
      // gives npos and substr keeps it whole.
      EXPECT_EQ(r->error().message(), "response body larger than the limit of 1048576 bytes for url (" +
                                          a.url(c.path.substr(0, c.path.find('?'))) + ")");
    }
  }
  // The client goes on after a refused body; the default limit takes 40 MB.
  EXPECT_EQ(blocking.post(a.url("/bytes/5")).value().send().value().body, "bbbbb");
  EXPECT_EQ(EgressBlockingClient().post(a.url("/bytes/" + forty_mb)).value().send().value().body.size(), 40u << 20);
}

// A wait handed to the runtime (the caller's thread takes signals) still ends on the caller's stop.
TEST(EgressClients, ACallersStopEndsAWaitHandedToTheRuntime) {
  // A precondition of the test: if this thread could drive the transfer itself, the handover would
  // not be exercised.
  ASSERT_FALSE(runtime::http::thread_may_drive());
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    // Counted under the lock and announced, so that the stop can be timed by the arrival of the
    // request.
    ++arrived;
    cv.notify_all();
    // The answer is held back until both waits are over, so a wait that returns early can do so
    // just because of the stop.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  a.start();
  // Runs one wait and stops it once the n-th request has arrived, which puts the stop in the
  // middle of a transfer. The count goes on across calls, so they have to run in order with 1 and
  // then 2.
  auto outcome = [&](int n, const std::function<std::expected<runtime::http::Response, runtime::http::Error>(std::stop_token)>& wait) {
    std::stop_source stop;
    std::thread stopper([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return arrived == n; });
      stop.request_stop();
    });
    auto r = wait(stop.get_token());
    // Joined before the stop source and the references the thread holds go away.
    stopper.join();
    return r;
  };
  auto async = outcome(1, [&](std::stop_token stop) { return EgressClient().post(a.url("/slow")).value().send().wait(stop); });
  auto client = EgressBlockingClient();
  auto streamed = outcome(2, [&](std::stop_token stop) {
    // Goes through the streaming path, so waiting for the head alone must heed the stop as well.
    return client.post(a.url("/slow")).value().send_streaming().wait_head(stop);
  });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (const auto* r : {&async, &streamed}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is_canceled());
  }
}

TEST(EgressClients, ShownUrlsLoseCredentialsAndStayValidUtf8) {
  LoopbackServer a("127.0.0.1");
  a.routes().Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  a.routes().Get("/to-secret", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://user:pw@" + a.url("/plain?token=SECRET").substr(7), 302);
  });
  a.routes().Get("/to-raw", [](const httplib::Request&, httplib::Response& res) {
    // Neither of the two raw bytes is valid UTF-8 where it stands. Port 1 refuses the connection,
    // which brings this address into an error message.
    res.set_header("Location", "http://127.0.0.1:1/caf\xE9/\xFF?token=SECRET");
    res.status = 302;
  });
  a.start();
  auto client = EgressBlockingClient();

  auto r = client.request(runtime::http::Method::Get, a.url("/to-secret")).value().send();
  ASSERT_TRUE(r) << r.error().message();
  // The redirect was followed with its user, password and query, but the address shown has none of
  // them.
  EXPECT_EQ(r->url, a.url("/plain"));
  auto streamed = client.request(runtime::http::Method::Get, a.url("/to-secret")).value().send_streaming();
  EXPECT_EQ(streamed.wait_head().value().url, a.url("/plain"));

  auto raw = client.request(runtime::http::Method::Get, a.url("/to-raw")).value().send();
  ASSERT_FALSE(raw);
  std::string message = raw.error().message();
  // No position found means that the whole message is valid UTF-8.
  EXPECT_EQ(text::find_invalid_utf8(message), std::nullopt) << message;
  EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  // The readable part must survive, so that the message still tells which address failed.
  EXPECT_NE(message.find("http://127.0.0.1:1/caf"), std::string::npos) << message;
}

TEST(EgressClients, RedirectTargetsAreCheckedAsUrls) {
  Allow allow("127.0.0.1");
  LoopbackServer a("127.0.0.1");
  a.routes().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    // Sends back whatever target the query names, so each case picks its own Location.
    res.set_header("Location", req.get_param_value("to"));
    res.status = 302;
  });
  a.start();
  struct Case {
    std::string location, cause;
  };
  // The upper-case name is turned into its ASCII form before the list is consulted, which is why
  // the refusal shows "xn--bcher-kva.example". In the last row a lone 0xFC is not UTF-8, so there
  // is no host to check. That literal is split because "c" would otherwise be read as another hex
  // digit.
  const Case cases[] = {
      {"ftp://127.0.0.1:1/x", "redirect to a scheme other than http or https"},
      {"file:///etc/passwd", "redirect to a scheme other than http or https"},
      {"HTTP://BÜCHER.example/", R"(egress to host "xn--bcher-kva.example" is not permitted by ovra.egress_allowlist)"},
      {"http://b\xFC" "cher.example/", "invalid url: Bad hostname"},
  };
  for (const auto& c : cases) {
    auto r = EgressBlockingClient().request(runtime::http::Method::Get, a.url("/go?to=" + httplib::encode_uri_component(c.location))).value().send();
    ASSERT_FALSE(r) << c.location;
    EXPECT_EQ(r.error().kind(), runtime::http::Error::Kind::Redirect) << c.location;
    // The error names the address that sent the redirect; why the target was refused is in the
    // cause.
    EXPECT_EQ(r.error().message(), "error following redirect for url (" + a.url("/go") + ")");
    EXPECT_EQ(r.error().cause()->message(), c.cause) << c.location;
  }
}

TEST(EgressClients, ACancelAbortsTheTransfer) {
  ovra::testing::ScopedHostHooks hooks;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  LoopbackServer a("127.0.0.1");
  a.routes().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    hooks.cancel = true;  // the request arrived: the host now asks to stop
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  a.start();
  // The host's wish to stop has to reach a call that is already waiting, since it is raised by the
  // handler of this very request.
  auto r = EgressBlockingClient().post(a.url("/slow")).value().send();
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_canceled());
  // A cancel has its own cause, which keeps it apart from a timeout or a lost connection.
  EXPECT_EQ(r.error().source()->message(), "operation canceled");
}

// A CA and a certificate for 127.0.0.1, made with the openssl command.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(ovra::testing::write_loopback_certificates(dir_));
    std::ifstream in(dir_ / "ca.pem");
    std::stringstream text;
    // The certificate is kept as text because the client's builder takes it as PEM, while the
    // server reads its own files.
    text << in.rdbuf();
    ca_pem_ = text.str();
    server_ = std::make_unique<LoopbackServer>(
        "127.0.0.1", std::make_unique<httplib::SSLServer>((dir_ / "srv.pem").c_str(), (dir_ / "srv.key").c_str()));
    server_->routes().Post("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    // Gives the client's port, by which a test can tell one connection from another.
    server_->routes().Post("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    server_->start();
  }
  // Stops the server while the directory with its certificates is still there.
  void TearDown() override { server_.reset(); }
  std::expected<runtime::http::Response, runtime::http::Error> call(const EgressBlockingClient& client) {
    return client.post(server_->url("/s", "https")).value().send();
  }

  ovra::testing::TempDir temp_{"ovra-tls"};
  // Refers into temp_, so temp_ has to be declared, and thereby built, first.
  const std::filesystem::path& dir_ = temp_.path;
  std::string ca_pem_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(Tls, SelfSignedCaFailsByDefault) {
  auto r = call(EgressBlockingClient());
  ASSERT_FALSE(r);
  // The handshake fails before any response, so the error is of kind Request.
  EXPECT_EQ(r.error().kind(), runtime::http::Error::Kind::Request);
}

TEST_F(Tls, AddedRootIsTrusted) {
  auto client = EgressBlockingClient::builder().add_root_certificate(runtime::http::Certificate::from_pem(ca_pem_).value()).build();
  auto r = call(client.value());
  ASSERT_TRUE(r) << r.error().message() << ": " << r.error().source()->message();
  EXPECT_EQ(r->body, "secure");
  // The async client takes the same root.
  auto async = EgressClient::builder().add_root_certificate(runtime::http::Certificate::from_pem(ca_pem_).value()).build().value();
  auto pending = async.post(server_->url("/s", "https")).value().send();
  EXPECT_TRUE(pending.wait());
  // A text that is no certificate is refused when it is parsed, before a client is involved.
  EXPECT_FALSE(runtime::http::Certificate::from_pem("not a certificate"));
}

TEST_F(Tls, SslCertFileIsHonoured) {
  auto client = [&] {
    // Set just while the client is being built. The request comes later, so the client must have
    // picked up the file on construction.
    ovra::testing::EnvVar ca("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
    return EgressBlockingClient();
  }();
  auto r = call(client);
  ASSERT_TRUE(r) << r.error().message() << ": " << r.error().source()->message();
}

// Also by a handle that carried plain http before, and by the hop a redirect from plain http makes.
TEST_F(Tls, OnlyFipsApprovedSuitesAreOffered) {
  auto only_chacha = std::make_unique<httplib::SSLServer>((dir_ / "srv.pem").c_str(), (dir_ / "srv.key").c_str());
  auto* ctx = static_cast<SSL_CTX*>(only_chacha->tls_context());
  // The suites set below apply to TLS 1.3 alone. Without this minimum the two sides could settle
  // on TLS 1.2 with a suite of that version.
  ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256"), 1);
  LoopbackServer chacha("127.0.0.1", std::move(only_chacha));
  chacha.routes().Post("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  chacha.start();
  LoopbackServer plain("127.0.0.1");
  plain.routes().Post("/p", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.routes().Post("/to-tls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(chacha.url("/s", "https"), 307);
  });
  plain.start();
  struct Case {
    std::string name;
    bool plain_first;
    std::string url;
  };
  const Case cases[] = {
      {"fresh handle", false, chacha.url("/s", "https")},
      {"after plain http", true, chacha.url("/s", "https")},
      {"redirected from plain http", true, plain.url("/to-tls")},
  };
  for (const auto& c : cases) {
    // With verification off, a failure cannot be blamed on the certificate, so it has to come from
    // the choice of suites.
    auto client = EgressBlockingClient::builder().skip_tls_verification().build().value();
    // Gives the client a finished plain request first, so that the TLS options must also take
    // effect on a handle already in use.
    if (c.plain_first) {
      auto p = client.post(plain.url("/p")).value().send();
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
      EXPECT_EQ(p->body, "plain");
    }
    auto r = client.post(c.url).value().send();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), runtime::http::Error::Kind::Request) << c.name;
    // The cause has to speak of SSL, which rules out a refused connection or a wrong address as
    // the reason.
    EXPECT_NE(r.error().source()->message().find("SSL"), std::string::npos)
        << c.name << ": " << r.error().source()->message();
  }
  // No handshake was completed, so the server never got to see a request.
  EXPECT_TRUE(chacha.seen().empty());
}

// A connection verified against one client's roots, or not verified at all, is never handed to a
// later client that trusts less; one that trusts the same takes it over.
TEST_F(Tls, KeptConnectionsServeOnlyClientsOfTheSameTrust) {
  // Gives the port of the connection used, or nothing when the request failed, so trust and reuse
  // can be checked with one call.
  auto port_seen = [&](const EgressBlockingClient& client) -> std::optional<std::string> {
    auto r = client.post(server_->url("/port", "https")).value().send();
    if (!r) return std::nullopt;
    return r->body;
  };
  // Parses the certificate anew on each call, so clients match by what they trust and not by
  // sharing one object.
  auto with_root = [&] {
    return EgressBlockingClient::builder().add_root_certificate(runtime::http::Certificate::from_pem(ca_pem_).value()).build().value();
  };
  auto first = port_seen(with_root());
  ASSERT_TRUE(first);
  // The verified connection from before is open, but a client without this root must fail as if it
  // were not there.
  EXPECT_FALSE(port_seen(EgressBlockingClient()));
  EXPECT_EQ(port_seen(with_root()), first);
  auto unverified = port_seen(EgressBlockingClient::builder().skip_tls_verification().build().value());
  ASSERT_TRUE(unverified);
  // The client that skips verification does not take over the verified connection either.
  EXPECT_NE(unverified, first);
  // Now an unverified connection is open as well, and it must not let a verifying client through.
  EXPECT_FALSE(port_seen(EgressBlockingClient()));
  // The first connection outlived the failed and the unverified attempts and still goes to a
  // client with the same root.
  EXPECT_EQ(port_seen(with_root()), first);
}

TEST_F(Tls, VerificationCanBeSkipped) {
  // The same server that a default client rejects answers here, so the setting alone makes the
  // difference.
  auto r = call(EgressBlockingClient::builder().skip_tls_verification().build().value());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "secure");
}

}  // namespace
