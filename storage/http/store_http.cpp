/*
 * Reads a store's text settings into HTTP options and builds requests whose host and proxy have
 * both passed the allow-list. read_http_options validates the settings, and StoreHttp::open checks
 * a configured proxy once. After that, request parses the URL, checks its scheme and host,
 * resolves the proxy and takes a session from a cache keyed by that proxy; send runs the built
 * request, and transport_error or status_error puts a failure into words. Options and snapshot are
 * set at construction and only read later, so the session cache is the one changing state, and a
 * mutex guards it.
 */
#include "storage/http/store_http.hpp"

#include "storage/url/url.hpp"
#include "common/text/unicode.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <format>

namespace ovra::storage {

namespace {

// A duration as a sequence of amounts with units ("1m 30s"); a bare number is seconds.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  using namespace std::chrono;
  // Summed as a double so that fractions work: a lone "1.5" is 1.5 * 1000 = 1500 ms, and "1m 30s"
  // is 60000 + 30000 = 90000 ms.
  double total_ms = 0;
  std::size_t i = 0, groups = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skip_blanks();
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    // A group has to begin with a digit or a dot, so a sign or a unit without a number is refused;
    // this also means each pass of the loop moves forward.
    if (i == start) return std::nullopt;
    double amount = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, amount);
    // The scan above takes any run of digits and dots, while from_chars stops at a second dot:
    // "1.2.3" leaves `end` short of `i` and is refused.
    if (ec != std::errc() || end != text.data() + i) return std::nullopt;
    skip_blanks();
    const std::size_t unit_start = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    const std::string unit = text::ascii_lower(text.substr(unit_start, i - unit_start));
    double scale = 0;
    if (unit == "ms" || unit == "msec" || unit == "millis") scale = 1;
    else if (unit.empty() || unit == "s" || unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds") scale = 1000;
    else if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") scale = 60'000;
    else if (unit == "h" || unit == "hr" || unit == "hour" || unit == "hours") scale = 3'600'000;
    else return std::nullopt;
    // "30s 5" fails because a group came before, "5 30s" because text is left; "5 " passes, as the
    // blank was already skipped.
    if (unit.empty() && (groups > 0 || i < text.size())) return std::nullopt;  // only a lone number goes without a unit
    total_ms += amount * scale;
    ++groups;
    skip_blanks();
  }
  // Beyond a day is no time limit anyone means; zero would wait for nothing at all.
  if (groups == 0 || total_ms < 1 || total_ms > 86'400'000) return std::nullopt;
  // The cast drops what is below a millisecond, so "1.5ms" gives 1. The range check above has
  // already ruled out values that would not fit.
  return milliseconds(static_cast<std::int64_t>(total_ms));
}

// The proxy libcurl would take from the environment for `scheme` ("" when none); http_proxy has no
// upper-case form, as an HTTP_PROXY header of a CGI request would otherwise set it.
std::string environment_proxy(std::string_view scheme) {
  // The order is the precedence: the name for the scheme comes before the catch-all one.
  static constexpr const char* HTTP_NAMES[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
  static constexpr const char* HTTPS_NAMES[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // An empty variable counts as unset and the next name is tried. The parameter is generic because
  // the two arrays differ in length.
  auto pick = [](const auto& names) -> std::string {
    for (const char* name : names)
      if (const char* value = std::getenv(name); value && *value) return value;
    return {};
  };
  // Every scheme other than "http" reads the https names.
  std::string proxy = scheme == "http" ? pick(HTTP_NAMES) : pick(HTTPS_NAMES);
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Whether the environment's no_proxy list exempts `host`: "*" every host; a name itself and the
// names under it (a leading dot changes nothing); an address or a network in CIDR form.
bool exempt_from_proxy(const runtime::egress::UrlHost& host) {
  const char* value = std::getenv("no_proxy");
  // An empty lower-case variable falls back to the upper-case one, just as an unset one does.
  if (!value || !*value) value = std::getenv("NO_PROXY");
  if (!value) return false;
  std::string list;
  std::string_view rest(value);
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(", \t");
    std::string_view entry = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    // "[::1]" becomes "::1"; the size test keeps a bare "[]" from turning into an empty entry
    // here.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    // The allow-list's syntax says the same: the exact name, and the names under it.
    list += std::format("{},", entry);
    // Networks and IPv6 addresses have no names under them, so a "/" or ":" keeps the leading-dot
    // form from being added.
    if (entry.find('/') == std::string_view::npos && entry.find(':') == std::string_view::npos) list += std::format(".{},", entry);
  }
  // A list that does not parse, or holds no entries, exempts no host, and the request stays on the
  // proxy.
  auto parsed = runtime::egress::parse_allowlist(list, "no_proxy");
  return parsed && !parsed->entries.empty() && runtime::egress::check_host_against(host, parsed.get()).has_value();
}

// The subject is "egress_denied" instead of the store's name, and credential_answer compares
// against that text to pass a denial on unchanged. Both places have to agree on it.
ObjectStoreError denied(std::string_view text) { return ObjectStoreError::generic("egress_denied", text); }

}  // namespace

// With the prefix "aws_", both "aws_timeout" and "timeout" give "timeout". The view returned is
// the constant array's own entry, not a part of `key`, so it stays valid after `key` is gone.
std::optional<std::string_view> shared_http_setting(std::string_view key, std::string_view prefix) {
  std::string_view bare = key.starts_with(prefix) ? key.substr(prefix.size()) : key;
  for (auto h : HTTP_CLIENT_SETTINGS)
    if (h == bare) return h;
  return std::nullopt;
}

// The table is compared with the whole key, prefix included, and the first match wins. Shared
// names are tried only afterwards, so a store's table can claim a key that would otherwise name a
// shared setting.
std::optional<std::string_view> spelled_setting(std::span<const SettingSpelling> table, std::string_view key,
                                                std::string_view prefix) {
  for (const auto& s : table)
    for (auto k : s.keys)
      if (k == key) return s.setting;
  return shared_http_setting(key, prefix);
}

// The pointer leads into `settings` and is good only while that entry stays in the map. The name
// is copied because a map with the default comparison cannot look up a string_view.
const std::string* setting_value(const std::map<std::string, std::string>& settings, std::string_view name) {
  auto it = settings.find(std::string(name));
  return it == settings.end() ? nullptr : &it->second;
}

// A missing setting and any other text are both false, never an error. Blanks are not trimmed, so
// "true " is false as well.
bool setting_is_true(const std::map<std::string, std::string>& settings, std::string_view name) {
  const std::string* value = setting_value(settings, name);
  if (!value) return false;
  const std::string v = text::ascii_lower(*value);
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

// Settings other than the five handled here are ignored without an error. The first unusable value
// ends the reading, so a caller never gets half-filled options.
std::expected<HttpOptions, ObjectStoreError> read_http_options(std::string_view store,
                                                               const std::map<std::string, std::string>& settings) {
  HttpOptions out;
  out.allow_http = setting_is_true(settings, "allow_http");
  out.allow_invalid_certificates = setting_is_true(settings, "allow_invalid_certificates");
  if (const std::string* timeout = setting_value(settings, "timeout")) {
    out.timeout = parse_duration(*timeout);
    if (!out.timeout)
      return std::unexpected(ObjectStoreError::generic(
          store, std::format("timeout \"{}\" is not a duration such as 30s, 1500ms or 2min (at most a day)", *timeout)));
  }
  if (const std::string* proxy = setting_value(settings, "proxy_url")) {
    // A proxy written without a scheme is spoken to in plain http, as libcurl does.
    std::string url = proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy;
    auto host = runtime::egress::url_host(url);
    // Two cases are refused together: the text does not parse, or it parses but carries no host.
    if (!host || !*host)
      return std::unexpected(ObjectStoreError::generic(
          store, std::format("proxy_url \"{}\" is not a URL with a host", redact_urls(*proxy))));
    // Kept in the form with a scheme, since open and request both parse it again.
    out.proxy_url = std::move(url);
  }
  if (const std::string* agent = setting_value(settings, "user_agent")) {
    // A line break in the value would end the header and start another. The loop variable is
    // unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and fall below
    // 0x20.
    for (unsigned char c : *agent)
      if (c < 0x20 || c == 0x7f)
        return std::unexpected(ObjectStoreError::generic(store, "user_agent holds a control character"));
    out.user_agent = *agent;
  }
  return out;
}

// Asks check_host, which takes no snapshot, whereas a StoreHttp checks against the snapshot it was
// given.
std::expected<void, ObjectStoreError> check_store_host(std::string_view host) {
  if (auto allowed = runtime::egress::check_host(host); !allowed) return std::unexpected(denied(allowed.error().message()));
  return {};
}

std::expected<std::string, ObjectStoreError> host_of_endpoint(std::string_view service, const std::string& endpoint) {
  auto url = Url::parse(endpoint);
  if (!url) return std::unexpected(denied(std::format("unparseable {} endpoint \"{}\": {}", service, endpoint, url.error())));
  if (!url->has_host()) return std::unexpected(denied(std::format("{} endpoint \"{}\" has no host", service, endpoint)));
  std::string host = text::ascii_lower(*url->host());
  // The allow-list writes IPv6 networks without brackets, so the host is matched without them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Checks nothing itself, so a StoreHttp should come from open; the constructor is public because
// make_shared has to reach it.
StoreHttp::StoreHttp(std::string store, HttpOptions options, std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot)
    : store_(std::move(store)), options_(std::move(options)), snapshot_(std::move(snapshot)) {}

std::expected<std::shared_ptr<StoreHttp>, ObjectStoreError> StoreHttp::open(std::string store, HttpOptions options,
                                                                          std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot) {
  // Only a configured proxy can be checked this early. One from the environment depends on the
  // scheme and host of each URL, so request checks it.
  if (options.proxy_url) {
    auto host = runtime::egress::url_host(*options.proxy_url);
    if (!host || !*host)
      return std::unexpected(ObjectStoreError::generic(
          store, std::format("proxy_url \"{}\" is not a URL with a host", redact_urls(*options.proxy_url))));
    if (auto allowed = runtime::egress::check_host_against(*host, snapshot.get()); !allowed)
      return std::unexpected(denied(allowed.error().message()));
  }
  return std::make_shared<StoreHttp>(std::move(store), std::move(options), std::move(snapshot));
}

// A configured proxy wins outright, without a look at no_proxy. Otherwise the environment is read
// again on each call, so a changed variable affects the next request.
std::string StoreHttp::proxy_for(std::string_view scheme, const runtime::egress::UrlHost& host) const {
  if (options_.proxy_url) return *options_.proxy_url;
  if (exempt_from_proxy(host)) return {};
  return environment_proxy(scheme);
}

// A URL that does not parse gives "" just as a direct connection does; request is the method that
// reports such a URL as an error.
std::string StoreHttp::proxy_for(std::string_view url) const {
  auto parsed = runtime::egress::parse_request_url(url);
  if (!parsed || !parsed->host) return {};
  return proxy_for(parsed->scheme, *parsed->host);
}

// The lock is held while the session is made, so two threads asking for the same proxy share one
// session instead of building two. A failed set-up is not stored, and the next request tries
// again.
std::expected<std::shared_ptr<runtime::http::Session>, ObjectStoreError> StoreHttp::session_for(const std::string& proxy) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(proxy); it != sessions_.end()) return it->second;
  runtime::http::ClientConfig config;
  config.snapshot = snapshot_;
  // A followed redirect could lead to a host that request never checked.
  config.follow_redirects = false;
  config.max_body_size = MAX_OBJECT_SIZE;
  config.connect_timeout = std::chrono::seconds(30);
  config.timeout = options_.timeout;
  config.verify_tls = !options_.allow_invalid_certificates;
  config.proxy = proxy;
  if (const char* file = std::getenv("SSL_CERT_FILE")) config.ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR")) config.ca_dir = dir;
  auto session = runtime::http::make_session(std::move(config));
  if (!session) return std::unexpected(error(std::format("Unable to set up the HTTP client: {}", session.error().message())));
  sessions_.emplace(proxy, *session);
  return *session;
}

// Nothing is opened until the checks are done: URL and scheme first, then the host, then the
// proxy, and only then a session. Scheme errors carry the store's label, while allow-list refusals
// carry the denial's.
std::expected<runtime::http::RequestBuilder, ObjectStoreError> StoreHttp::request(runtime::http::Method method, std::string_view url) {
  auto parsed = runtime::egress::parse_request_url(url);
  if (!parsed) return std::unexpected(error(parsed.error().message()));
  if (!parsed->host) return std::unexpected(error(std::format("the URL \"{}\" has no host", redact_urls(parsed->text))));
  if (parsed->scheme == "http" && !options_.allow_http)
    return std::unexpected(error(std::format("the URL \"{}\" uses http, which is only spoken with allow_http", redact_urls(parsed->text))));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(error(std::format("the URL \"{}\" is neither http nor https", redact_urls(parsed->text))));
  if (auto allowed = runtime::egress::check_host_against(parsed->host, snapshot_.get()); !allowed)
    return std::unexpected(denied(allowed.error().message()));
  const std::string proxy = proxy_for(parsed->scheme, *parsed->host);
  if (!proxy.empty()) {
    // An environment proxy meets the allow-list for the first time here; a configured one passed
    // the same snapshot in open.
    auto host = runtime::egress::url_host(proxy);
    if (!host || !*host) return std::unexpected(error(std::format("the proxy \"{}\" is not a URL with a host", redact_urls(proxy))));
    if (auto allowed = runtime::egress::check_host_against(*host, snapshot_.get()); !allowed)
      return std::unexpected(denied(allowed.error().message()));
  }
  auto session = session_for(proxy);
  if (!session) return std::unexpected(session.error());
  // Built from the parsed text, not from `url`, so that what was checked is what is sent. The
  // pointer moved here is a copy; the cache keeps its own.
  runtime::http::RequestBuilder out(std::move(*session), method, std::move(parsed->text));
  if (options_.user_agent) out.header("User-Agent", *options_.user_agent);
  return out;
}

// Fails only when the transfer does. A 404 or 500 comes back as a response, and the caller has to
// judge its status.
std::expected<runtime::http::Response, ObjectStoreError> StoreHttp::send(runtime::http::RequestBuilder request, std::string_view verb) {
  auto response = request.send().wait();
  if (!response) return std::unexpected(transport_error(verb, response.error()));
  return std::move(*response);
}

// The parameter `error` hides the method of that name, hence the `this->error` calls.
ObjectStoreError StoreHttp::transport_error(std::string_view verb, const runtime::http::Error& error) const {
  // A connection refused by the egress rules says so, in the rules' own words.
  if (auto denial = runtime::egress::from_http_source(error))
    return this->error(std::format("Error performing {} request: {}", verb, denial->message()));
  return this->error(std::format("Error performing {} request: {}", verb, error.message()));
}

// 204 gives none, 304 the redirect text without `service_words`, and 404 or 503 the last text with
// them. A status below 200 also ends up in the last case.
std::optional<ObjectStoreError> StoreHttp::status_error(std::string_view verb, const runtime::http::Response& response,
                                                        std::string_view service_words) const {
  if (response.status >= 200 && response.status < 300) return std::nullopt;
  if (response.status >= 300 && response.status < 400)
    return error(std::format("Error performing {} {}: received redirect status {}, which is not followed", verb, response.url,
                             response.status));
  return error(std::format("Error performing {} {}: status {}: {}", verb, response.url, response.status, service_words));
}

}  // namespace ovra::storage
