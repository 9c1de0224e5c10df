// What the cloud stores share of HTTP: the shared HTTP-client settings they apply, a client made
// from them, the host checks every request passes and the texts of failed requests. Each store labels
// its errors with its own name ("Generic S3 error: ...").
//
// Every request goes through the runtime layer's HTTP session with redirects off. Its host, and the
// proxy that carries it (the location's `proxy_url`, else the environment's proxy for its scheme
// unless `no_proxy` exempts the host), pass the allow-list snapshot taken when the store was built;
// the client is then told that very proxy, so the host checked is the host reached.
#pragma once

#include "storage/object_store/error.hpp"
#include "storage/object_store/object_store.hpp"
#include "runtime/egress/allowlist.hpp"
#include "runtime/egress/http.hpp"
#include "ovra/cpp_only.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra::storage {

// The names of the shared HTTP-client settings every cloud store accepts.
inline constexpr std::array<std::string_view, 18> HTTP_CLIENT_SETTINGS = {
    "allow_http", "allow_invalid_certificates", "connect_timeout", "default_content_type", "http1_only",
    "http2_keep_alive_interval", "http2_keep_alive_timeout", "http2_keep_alive_while_idle", "http2_max_frame_size",
    "http2_only", "pool_idle_timeout", "pool_max_idle_per_host", "proxy_url", "proxy_ca_certificate", "proxy_excludes",
    "randomize_addresses", "timeout", "user_agent"};

// The shared HTTP-client settings a store applies.
struct HttpOptions {
  bool allow_http = false;                        // plain http spoken at all
  bool allow_invalid_certificates = false;        // the server's certificate not verified
  std::optional<std::chrono::milliseconds> timeout;  // for a response's head, and each read of its body
  std::optional<std::string> proxy_url;           // every request through this proxy
  std::optional<std::string> user_agent;          // sent as User-Agent
};

// The shared HTTP-client setting that `key` names with or without the store's `prefix` ("aws_",
// "google_"), or none.
std::optional<std::string_view> shared_http_setting(std::string_view key, std::string_view prefix);

// A setting of a store's own and the option keys that spell it.
struct SettingSpelling {
  std::string_view setting;
  std::initializer_list<std::string_view> keys;
};

// The setting that `key` spells in a store's `table`, else the shared HTTP-client setting it names.
std::optional<std::string_view> spelled_setting(std::span<const SettingSpelling> table, std::string_view key,
                                                std::string_view prefix);

// The value of setting `name`, or none.
const std::string* setting_value(const std::map<std::string, std::string>& settings, std::string_view name);

// Whether a setting holds "true", "1", "yes" or "on" (any case).
bool setting_is_true(const std::map<std::string, std::string>& settings, std::string_view name);

// The options from a store's mapped settings `allow_http`, `allow_invalid_certificates`, `timeout`
// (a duration: "30s", "1500ms", "2min", "1h", "1m 30s"; a bare number is seconds), `proxy_url` and
// `user_agent`. A value that cannot be used is the store's generic error.
std::expected<HttpOptions, ObjectStoreError> read_http_options(std::string_view store,
                                                               const std::map<std::string, std::string>& settings);

// `host` (a name, or an address without brackets) under the allow-list the stores' source gives now,
// a denial as the "egress_denied" error.
std::expected<void, ObjectStoreError> check_store_host(std::string_view host);

// The lower-cased host of a store's endpoint URL (an IPv6 address without its brackets), or the
// "egress_denied" error naming the endpoint as "{service} endpoint" ("S3", "Azure").
std::expected<std::string, ObjectStoreError> host_of_endpoint(std::string_view service, const std::string& endpoint);

class StoreHttp {
 public:
  // `store` labels the errors; `snapshot` is the allow-list taken when the store was built (none:
  // no check). Fails for a proxy that does not pass the snapshot.
  static std::expected<std::shared_ptr<StoreHttp>, ObjectStoreError> open(std::string store, HttpOptions options,
                                                                          std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot);

  // A request to `url`, User-Agent set; nothing is sent yet. Refused, with nothing sent, for an http
  // URL without `allow_http`, or a host or proxy outside the snapshot.
  std::expected<runtime::http::RequestBuilder, ObjectStoreError> request(runtime::http::Method method, std::string_view url);
  // Sends it and waits for the whole response (a cancel of the server aborts the wait); a failed
  // transfer as transport_error.
  std::expected<runtime::http::Response, ObjectStoreError> send(runtime::http::RequestBuilder request, std::string_view verb);

  // "Error performing {verb} request: {reason}"
  ObjectStoreError transport_error(std::string_view verb, const runtime::http::Error& error) const;
  // None for a 2xx. A 3xx is never followed: its status is the error. Any other status with the
  // service's own words for it.
  std::optional<ObjectStoreError> status_error(std::string_view verb, const runtime::http::Response& response,
                                               std::string_view service_words) const;
  // "Generic {store} error: {text}"
  ObjectStoreError error(std::string_view text) const { return ObjectStoreError::generic(store_, text); }
  // The proxy a request to `url` takes ("" for none, or for a URL without a host).
  std::string proxy_for(std::string_view url) const;

  StoreHttp(std::string store, HttpOptions options, std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot);

 private:
  // The proxy a request to a URL of `scheme` and `host` takes ("" for none).
  std::string proxy_for(std::string_view scheme, const runtime::egress::UrlHost& host) const;
  std::expected<std::shared_ptr<runtime::http::Session>, ObjectStoreError> session_for(const std::string& proxy);

  std::string store_;
  HttpOptions options_;
  std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot_;
  std::mutex mutex_;
  // One connection pool per proxy taken ("" for direct).
  std::map<std::string, std::shared_ptr<runtime::http::Session>> sessions_;
};

}  // namespace ovra::storage
