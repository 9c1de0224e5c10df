// The process's egress allow-list: which hosts outbound connections may reach. Parsed from the
// setting that supplied it, installed as a whole, and handed out as immutable snapshots that
// callers (the HTTP clients) keep for their whole life.
#pragma once
#include "ovra/cpp_only.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovra::runtime::egress {

// An IPv4 or IPv6 network; a bare address is a network of full length.
struct Net {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  unsigned prefix = 0;
  bool contains(bool host_v6, const std::array<std::uint8_t, 16>& host) const noexcept;
  bool operator==(const Net&) const = default;
};

struct Exact {
  std::string host;  // ASCII lower case
  bool operator==(const Exact&) const = default;
};
struct Suffix {
  std::string domain;  // ASCII lower case, without the leading dot
  bool operator==(const Suffix&) const = default;
};
using Entry = std::variant<Exact, Suffix, Net>;

struct ActiveAllowlist {
  std::vector<Entry> entries;  // an empty list admits no host
  std::string_view guc;        // "ovra.egress_allowlist" or "torvane.egress_allowlist"
  // The stand-in for "no list" of a destination that a role without superuser rights chose
  // (`local_refusal()`): every host passes the list, but no connection is made to an address of the
  // server's own networks (`is_local_address`), judged on the address actually connected.
  bool local_addresses_refused = false;
};

// The stand-in above, one shared instance.
std::shared_ptr<const ActiveAllowlist> local_refusal();

// Loopback, link-local, private (RFC 1918, IPv6 unique local) and unspecified addresses, IPv4 ones
// also in their IPv4-mapped IPv6 form. IPv4 in the first 4 bytes.
bool is_local_address(bool v6, const std::array<std::uint8_t, 16>& address) noexcept;

// For the calling thread while it lives: where no list is installed, `snapshot_active()` gives
// `local_refusal()`, so the clients built meanwhile refuse the server's own networks. Scopes nest.
class LocalAddressScope {
 public:
  explicit LocalAddressScope(bool refuse) noexcept;
  ~LocalAddressScope();
  LocalAddressScope(const LocalAddressScope&) = delete;
  LocalAddressScope& operator=(const LocalAddressScope&) = delete;

 private:
  bool previous_;
};

// The setting's text and the setting's name (a static text).
struct AllowlistSource {
  std::string value;
  std::string_view guc;
};

class EgressError {
 public:
  enum class Kind { Denied, InvalidUrl, LocalAddress };
  static EgressError denied(std::string host, std::string_view guc);
  static EgressError invalid_url(std::string reason);
  // A connection to an address of the server's own networks, refused under `local_refusal()`.
  static EgressError local_address(std::string address);

  Kind kind() const noexcept { return kind_; }
  const std::string& host() const noexcept { return text_; }  // Denied; the address for LocalAddress
  std::string_view guc() const noexcept { return guc_; }      // Denied
  // 'egress to host "{host}" is not permitted by {guc}', "invalid url: {reason}" or 'egress to address
  // "{address}" is not permitted: ...' 
  std::string message() const;
  // The variant and its fields, for diagnostics.
  std::string debug() const;

 private:
  EgressError(Kind kind, std::string text, std::string_view guc)
      : kind_(kind), text_(std::move(text)), guc_(guc) {}
  Kind kind_;
  std::string text_;
  std::string_view guc_;
};

// A URL's host as the URL parser gives it: a domain name (ASCII lower case, IDNA-encoded) or an
// address; `text` of an address is its standard form (RFC 5952 for IPv6, no brackets).
struct UrlHost {
  enum class Kind { Domain, Ipv4, Ipv6 } kind = Kind::Domain;
  std::string text;
  std::array<std::uint8_t, 16> address{};
};

// The parsed list for a setting's value; none for a blank value. Unusable items are skipped.
std::shared_ptr<const ActiveAllowlist> parse_allowlist(std::string_view value, std::string_view guc);

// Replaces the process's list as a whole: none (or a blank value) means egress is not checked.
void install_active(std::optional<AllowlistSource> source);

// The current list, unchanged by later installs; inside a refusing LocalAddressScope, where no list
// is installed, `local_refusal()`.
std::shared_ptr<const ActiveAllowlist> snapshot_active();

// The text of a URL as it is parsed: without leading and trailing C0 controls and spaces, and
// without any tab or line break (a URL pasted with a trailing newline is still that URL).
std::string url_text(std::string_view text);

// A URL as the clients send it: the text read as url_text, with a host name beyond ASCII put into
// its ASCII (IDNA) form here, whatever the process's locale, so that libcurl never converts it; its
// scheme (lower case) and its host.
struct RequestUrl {
  std::string text;
  std::string scheme;
  std::optional<UrlHost> host;
};

// InvalidUrl when the text is no URL or its host name cannot be put into ASCII form.
std::expected<RequestUrl, EgressError> parse_request_url(std::string_view url);

// The host of `url` (read as parse_request_url); none for a URL without one. InvalidUrl when the
// text is no URL.
std::expected<std::optional<UrlHost>, EgressError> url_host(std::string_view url);

// Whether `host` may be reached under `list` (none, or `local_refusal()`: no check of the name). A
// URL without a host passes.
std::expected<void, EgressError> check_host_against(const std::optional<UrlHost>& host,
                                                    const ActiveAllowlist* list);

// `url` checked against a snapshot; InvalidUrl when the text is no URL.
std::expected<void, EgressError> check_url_against(std::string_view url, const ActiveAllowlist* list);

// `url` checked against the list installed now.
std::expected<void, EgressError> check_url(std::string_view url);

// The object stores' source of the list: asked at every check, on the backend thread (it reads
// server settings), so a changed setting applies to the next store built.
using AllowlistSourceFn = std::function<std::optional<AllowlistSource>()>;

// Fills the process's source on the first call; later calls change nothing.
void set_allowlist_source(AllowlistSourceFn source);

// Whether an object store may reach `host` (a name, an IPv4 address or an IPv6 address without
// brackets) under the list its source gives now: no source, no list or a blank list checks nothing.
std::expected<void, EgressError> check_host(std::string_view host);

}  // namespace ovra::runtime::egress
