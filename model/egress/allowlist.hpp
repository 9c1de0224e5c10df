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

namespace ovra::egress {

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
};

// The setting's text and the setting's name (a static text).
struct AllowlistSource {
  std::string value;
  std::string_view guc;
};

class EgressError {
 public:
  enum class Kind { Denied, InvalidUrl };
  static EgressError denied(std::string host, std::string_view guc);
  static EgressError invalid_url(std::string reason);

  Kind kind() const noexcept { return kind_; }
  const std::string& host() const noexcept { return text_; }  // Denied
  std::string_view guc() const noexcept { return guc_; }      // Denied
  // 'egress to host "{host}" is not permitted by {guc}' or "invalid url: {reason}"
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

// The current list, unchanged by later installs.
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

// Whether `host` may be reached under `list` (none: no check). A URL without a host passes.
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

}  // namespace ovra::egress
