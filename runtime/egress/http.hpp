// The HTTP engine under the egress clients: libcurl's multi interface, one multi handle (and so one
// connection pool) per client. Transfers are driven by the threads that wait for them, and only by
// threads that block every signal (threads of the runtimes and the CPU pool), so that threads which
// libcurl starts (its resolver) never take the server's signals; a waiter on any other thread hands
// the wait to the model I/O runtime. Redirects are followed here, not by libcurl, so that every hop
// passes the client's allow-list snapshot.
#pragma once
#include "ovra/cpp_only.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/egress/http_error.hpp"
#include "common/json/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct x509_st;

namespace ovra::runtime::http {

// Header fields in the order given; names compare case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name, or null.
  const std::string* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const noexcept { return fields_.size(); }
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the URL that answered, after redirects, as display_url shows it

  // The response itself when its status is below 400, else a Status error.
  std::expected<Response, Error> error_for_status() &&;
  // The body as JSON, or a Decode error.
  std::expected<json::Value, Error> json() const;
};

// A trusted root certificate made from PEM text.
class Certificate {
 public:
  static std::expected<Certificate, Error> from_pem(std::string_view pem);
  const std::shared_ptr<x509_st>& x509() const noexcept { return cert_; }

 private:
  std::shared_ptr<x509_st> cert_;
};

enum class Method { Get, Head, Post, Put, Delete };

// The largest body a client reads into memory unless it was built with another limit: far above
// what the services' answers need, far below what would exhaust a server process.
inline constexpr std::size_t DEFAULT_MAX_BODY_SIZE = std::size_t{64} << 20;

// What a client was built with; fixed for the client's life.
struct ClientConfig {
  std::shared_ptr<const egress::ActiveAllowlist> snapshot;
  // The longest wait for a response's headers, from the start of the request (connecting, the TLS
  // handshake and sending the body included), and, separately, for each read of its body.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The largest body read into memory (not a body read piece by piece).
  std::size_t max_body_size = DEFAULT_MAX_BODY_SIZE;
  bool follow_redirects = true;
  bool verify_tls = true;
  std::vector<Certificate> extra_roots;
  // SSL_CERT_FILE and SSL_CERT_DIR as they were when the client was built ("" when unset).
  std::string ca_file, ca_dir;
  // The proxy every request takes ("" for none), in place of the environment's proxy variables, so
  // that a caller who checked the proxy's host knows which host is reached; none: as the environment says.
  std::optional<std::string> proxy;
};

class Session;
struct Transfer;

// A request on its way: the transfer runs while some thread waits for it (or for another
// request of the same client). Dropping it unfinished aborts the transfer.
class PendingResponse {
 public:
  PendingResponse(std::shared_ptr<Session> session, std::shared_ptr<Transfer> transfer);
  PendingResponse(PendingResponse&&) noexcept = default;
  PendingResponse& operator=(PendingResponse&&) noexcept;
  ~PendingResponse();

  bool ready() const;
  // Waits for the outcome. A requested stop, or the host's cancel, aborts the transfer and yields an
  // error for which is_canceled() holds. Called on a thread that takes signals (the backend's), the
  // wait runs on the model I/O runtime while the caller polls the cancel hook; `stop` still counts.
  // A body larger than the client's limit ends the request with an error (is_body_too_large()).
  std::expected<Response, Error> wait(std::stop_token stop = {});
  // Aborts the transfer unless it has finished.
  void cancel();

  // For a request sent with send_streaming(): the final response's status, headers and URL (no
  // body) as soon as its body begins, or the error the request ended with.
  std::expected<Response, Error> wait_head(std::stop_token stop = {});
  // The next piece of the body, as it arrives; "" once the body is complete. The transfer pauses
  // while a megabyte waits to be read. The response time limit applies to each call.
  std::expected<std::string, Error> next_chunk(std::stop_token stop = {});

 private:
  friend std::size_t wait_any(std::span<PendingResponse> pending, std::stop_token stop);
  std::shared_ptr<Session> session_;
  std::shared_ptr<Transfer> transfer_;
};

// Waits until one of `pending` (requests of one client, at least one) is ready; its index. A stop
// (or the host's cancel) aborts them all.
std::size_t wait_any(std::span<PendingResponse> pending, std::stop_token stop = {});

// A request being put together; nothing is sent before send().
class RequestBuilder {
 public:
  RequestBuilder(std::shared_ptr<Session> session, Method method, std::string url);
  RequestBuilder& header(std::string name, std::string value);
  // A header that, like the credentials the engine knows (Authorization, Cookie, ...), is not carried
  // to another scheme, host or port when a redirect leads there.
  RequestBuilder& origin_bound_header(std::string name, std::string value);
  RequestBuilder& body(std::string bytes);
  // A body the request only refers to: the bytes must stay as they are until the response has been
  // waited for (a large upload is then never copied).
  RequestBuilder& body_view(std::string_view bytes);
  // Called with the size of every piece of a body read into memory as it arrives; false ends the
  // request with an error for which is_body_too_large() holds. For limits that several requests share.
  RequestBuilder& charge_body(std::function<bool(std::size_t)> charge);
  // The compact JSON text, with Content-Type application/json.
  RequestBuilder& json(const json::Value& value);
  // Overrides the client's response time limit for this request.
  RequestBuilder& timeout(std::chrono::milliseconds limit);
  PendingResponse send();
  // The same, for a body read piece by piece (PendingResponse::wait_head, next_chunk).
  PendingResponse send_streaming();

 private:
  std::shared_ptr<Session> session_;
  Method method_;
  std::string url_;
  Headers headers_;
  std::vector<std::string> origin_bound_;
  std::string body_;
  std::optional<std::string_view> body_view_;
  std::function<bool(std::size_t)> charge_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool streaming_ = false;
};

// A connection pool and its multi handle; shared by a client and its pending requests.
std::expected<std::shared_ptr<Session>, Error> make_session(ClientConfig config);
const ClientConfig& session_config(const Session& session) noexcept;

// Closes the connections that finished clients left open for later ones (a server that goes away,
// such as a test's, is not kept waiting on them).
void close_idle_connections();

// Whether the calling thread blocks the signals the server handles, and so may drive transfers.
bool thread_may_drive() noexcept;

}  // namespace ovra::runtime::http
