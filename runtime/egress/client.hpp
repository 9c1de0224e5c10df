// The HTTP clients of the model layer, bound to the egress allow-list: each holds the snapshot taken
// when its builder was made and checks against it the URL of every request it starts and every
// redirect hop. At most 9 redirects are followed (10 requests in a chain); 301/302/303 turn a POST
// into a GET; credentials are not carried to another scheme, host or port. Build a fresh client for
// each operation, so that a change of the allow-list applies from the next one.
#pragma once
#include "ovra/cpp_only.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/egress/http.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ovra::runtime::egress {

class EgressClient;
class EgressBlockingClient;

// The request builder of a blocking client: send() waits for the response.
class BlockingRequestBuilder {
 public:
  explicit BlockingRequestBuilder(http::RequestBuilder inner) : inner_(std::move(inner)) {}
  BlockingRequestBuilder& header(std::string name, std::string value) {
    inner_.header(std::move(name), std::move(value));
    return *this;
  }
  // Not carried to another scheme, host or port by a redirect (see RequestBuilder).
  BlockingRequestBuilder& origin_bound_header(std::string name, std::string value) {
    inner_.origin_bound_header(std::move(name), std::move(value));
    return *this;
  }
  BlockingRequestBuilder& body(std::string bytes) {
    inner_.body(std::move(bytes));
    return *this;
  }
  BlockingRequestBuilder& json(const json::Value& value) {
    inner_.json(value);
    return *this;
  }
  // Overrides the client's response time limit for this request.
  BlockingRequestBuilder& timeout(std::chrono::milliseconds limit) {
    inner_.timeout(limit);
    return *this;
  }
  // Sends the request and waits for the whole response. On the backend thread the wait runs on the
  // model I/O runtime and a cancel of the server aborts the transfer.
  std::expected<http::Response, http::Error> send() { return std::move(inner_).send().wait(); }
  // The same; a stop of `stop` aborts the transfer (an error for which is_canceled() holds).
  std::expected<http::Response, http::Error> send(std::stop_token stop) {
    return std::move(inner_).send().wait(std::move(stop));
  }
  // Sends the request and waits for the response's head; read the body with next_chunk(), which
  // waits as the body arrives (the response time limit applies to each wait).
  http::PendingResponse send_streaming() { return inner_.send_streaming(); }

 private:
  http::RequestBuilder inner_;
};

class EgressClientBuilder {
 public:
  // Takes the allow-list snapshot now.
  EgressClientBuilder();
  // Trusts one more root certificate, beside the system's (or SSL_CERT_FILE / SSL_CERT_DIR).
  EgressClientBuilder& add_root_certificate(http::Certificate certificate);
  // Turns verification of the server's certificate off.
  EgressClientBuilder& skip_tls_verification();
  // The largest response body read into memory (http::DEFAULT_MAX_BODY_SIZE unless set); a larger
  // one ends its request with an error. A body read piece by piece is not bounded.
  EgressClientBuilder& max_body_size(std::size_t bytes);
  std::expected<EgressClient, http::Error> build();

 protected:
  http::ClientConfig config_;
};

class EgressBlockingClientBuilder : private EgressClientBuilder {
 public:
  // Takes the snapshot now; a response time limit of 30 s.
  EgressBlockingClientBuilder();
  EgressBlockingClientBuilder& add_root_certificate(http::Certificate certificate);
  EgressBlockingClientBuilder& skip_tls_verification();
  EgressBlockingClientBuilder& max_body_size(std::size_t bytes);
  // The longest wait for a response's head, counted from sending the request (connecting and the
  // TLS handshake included), and, separately, for each read of its body; it does not bound a
  // transfer that keeps receiving data.
  EgressBlockingClientBuilder& timeout(std::chrono::milliseconds limit);
  EgressBlockingClientBuilder& connect_timeout(std::chrono::milliseconds limit);
  // Follows no redirect: a 3xx response is returned as it is, its Location neither checked nor requested.
  EgressBlockingClientBuilder& disable_redirects();
  std::expected<EgressBlockingClient, http::Error> build();
};

// The shared part of both clients: the snapshot and the connection pool.
class EgressClientBase {
 public:
  const std::shared_ptr<const ActiveAllowlist>& snapshot() const noexcept { return session_config(*session_).snapshot; }

 protected:
  explicit EgressClientBase(std::shared_ptr<http::Session> session)
      : session_(std::move(session)), last_allowed_(std::make_shared<LastAllowed>()) {}
  // The URL parsed and checked: InvalidUrl for a text that is no URL or has no host, Denied for a
  // host outside the snapshot; nothing has been sent either way.
  std::expected<http::RequestBuilder, EgressError> open(http::Method method, std::string_view url) const;

  std::shared_ptr<http::Session> session_;

 private:
  // The last URL text that passed the check, and the text sent for it. The snapshot is fixed for
  // the client's life and parsing is a pure function of the text, so the same text gets the same
  // answer; a client mostly sends every request to one endpoint, and parsing costs more than the
  // rest of building a request.
  struct LastAllowed {
    std::mutex mutex;
    std::string given, sent;
  };
  std::shared_ptr<LastAllowed> last_allowed_;
};

// For tasks of the model I/O runtime: requests run concurrently over one connection pool.
class EgressClient : public EgressClientBase {
 public:
  static EgressClientBuilder builder() { return EgressClientBuilder(); }
  // The default client; failing to build it is an internal error ("default async egress client should build").
  EgressClient();

  std::expected<http::RequestBuilder, EgressError> post(std::string_view url) const { return open(http::Method::Post, url); }
  // Another method, under the same checks as post.
  std::expected<http::RequestBuilder, EgressError> request(http::Method method, std::string_view url) const {
    return open(method, url);
  }
  // A client with this one's settings and allow-list snapshot but connections of its own: for a
  // thread that sends requests beside others of the same operation and reads its answers where it
  // receives them (the answers of one client are received by whichever thread drives it).
  std::expected<EgressClient, http::Error> lane() const;

 private:
  friend class EgressClientBuilder;
  explicit EgressClient(std::shared_ptr<http::Session> session) : EgressClientBase(std::move(session)) {}
};

// For callers that wait on their own thread, one request after another.
class EgressBlockingClient : public EgressClientBase {
 public:
  static EgressBlockingClientBuilder builder() { return EgressBlockingClientBuilder(); }
  // The default client; failing to build it is an internal error ("default blocking egress client should build").
  EgressBlockingClient();

  std::expected<BlockingRequestBuilder, EgressError> post(std::string_view url) const {
    return request(http::Method::Post, url);
  }
  std::expected<BlockingRequestBuilder, EgressError> request(http::Method method, std::string_view url) const;

 private:
  friend class EgressBlockingClientBuilder;
  explicit EgressBlockingClient(std::shared_ptr<http::Session> session) : EgressClientBase(std::move(session)) {}
};

}  // namespace ovra::runtime::egress
