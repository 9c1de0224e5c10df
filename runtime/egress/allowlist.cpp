// Egress allow-list: parsing, the installed list and host matching.
#include "runtime/egress/allowlist.hpp"

#include "runtime/egress/curl_url.hpp"
#include "common/text/unicode.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <charconv>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ovra::runtime::egress {

namespace {

// Guards the ACTIVE pointer, not the list behind it: a list is const once published, so readers
// need the lock just long enough to copy the pointer.
std::shared_mutex ACTIVE_LOCK;
std::shared_ptr<const ActiveAllowlist> ACTIVE;

// A strictly written address (dotted quad for IPv4, no brackets for IPv6).
std::optional<Net> parse_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  Net net;
  // An IPv4 address fills the first four bytes of the array; with a prefix of at most 32,
  // Net::contains never reads past them.
  if (inet_pton(AF_INET, s.c_str(), net.address.data()) == 1) {
    net.prefix = 32;
    return net;
  }
  if (inet_pton(AF_INET6, s.c_str(), net.address.data()) == 1) {
    net.v6 = true;
    net.prefix = 128;
    return net;
  }
  return std::nullopt;
}

std::optional<Net> parse_cidr(std::string_view text) {
  auto slash = text.find('/');
  auto net = parse_address(text.substr(0, slash));
  if (!net) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // This bound also keeps Net::contains inside its 16-byte arrays.
  if (prefix > (net->v6 ? 128u : 32u)) return std::nullopt;
  net->prefix = prefix;
  return net;
}

// Both sides must already be lower case. A Net entry falls through to false, so an address range
// never admits a host name.
bool domain_matches(const std::string& host, const Entry& entry) {
  if (const auto* exact = std::get_if<Exact>(&entry)) return host == exact->host;
  if (const auto* suffix = std::get_if<Suffix>(&entry)) {
    const std::string& d = suffix->domain;
    if (host == d) return true;
    // The character before the suffix must be a dot. With "example.com" (11 characters),
    // "api.example.com" has a dot at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has
    // 'd' at index 2 and does not. The size test comes first so that the index cannot wrap.
    return host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
           host[host.size() - d.size() - 1] == '.';
  }
  return false;
}

// The ASCII form of a host name that has characters beyond ASCII, read as UTF-8: UTS #46
// nontransitional processing, the transitional one when that fails (what libcurl does in a UTF-8
// locale). libcurl's own conversion decodes the name in the character set of LC_CTYPE, which a
// server process takes from its database, so a database whose LC_CTYPE is "C" would refuse every
// such name.
std::optional<std::string> idna_to_ascii(const std::string& host) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(host.c_str());
  char* out = nullptr;
  int rc = idn2_lookup_u8(in, reinterpret_cast<std::uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) rc = idn2_lookup_u8(in, reinterpret_cast<std::uint8_t**>(&out), IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  // libidn2 allocated the buffer, so idn2_free has to release it, even if the copy below throws.
  std::unique_ptr<char, decltype(&idn2_free)> held(out, &idn2_free);
  return std::string(out);
}

}  // namespace

bool Net::contains(bool host_v6, const std::array<std::uint8_t, 16>& host) const noexcept {
  if (host_v6 != v6) return false;
  unsigned full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(address.data(), host.data(), full) != 0) return false;
  // Besides being the complete answer for whole-byte prefixes, this return keeps a /128 from
  // reading index 16 below.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address[full] & mask) == (host[full] & mask);
}

EgressError EgressError::denied(std::string host, std::string_view guc) {
  return EgressError(Kind::Denied, std::move(host), guc);
}

EgressError EgressError::invalid_url(std::string reason) {
  return EgressError(Kind::InvalidUrl, std::move(reason), {});
}

EgressError EgressError::local_address(std::string address) {
  return EgressError(Kind::LocalAddress, std::move(address), {});
}

// The meaning of text_ depends on the kind: the host for Denied, the address for LocalAddress, the
// reason for InvalidUrl. Only Denied names a setting.
std::string EgressError::message() const {
  if (kind_ == Kind::Denied)
    return "egress to host \"" + text_ + "\" is not permitted by " + std::string(guc_);
  if (kind_ == Kind::LocalAddress)
    return "egress to address \"" + text_ +
           "\" is not permitted: with no egress allow-list set, a destination chosen by a role that is not a "
           "superuser may not be a loopback, link-local, private or unspecified address";
  return "invalid url: " + text_;
}

std::string EgressError::debug() const {
  if (kind_ == Kind::Denied) return "Denied { host: \"" + text_ + "\", guc: \"" + std::string(guc_) + "\" }";
  if (kind_ == Kind::LocalAddress) return "LocalAddress(\"" + text_ + "\")";
  return "InvalidUrl(\"" + text_ + "\")";
}

std::shared_ptr<const ActiveAllowlist> parse_allowlist(std::string_view value, std::string_view guc) {
  if (text::trim_unicode(value).empty()) return nullptr;
  auto list = std::make_shared<ActiveAllowlist>();
  list->guc = guc;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view piece =
        text::trim_unicode(value.substr(start, comma == value.npos ? value.npos : comma - start));
    if (!piece.empty()) {
      // The order of these tests matters. A plain address has to be recognised before the name
      // cases, because an address stored as Exact would never match: address hosts are compared
      // with Net entries only.
      if (piece.find('/') != piece.npos) {
        if (auto net = parse_cidr(piece)) list->entries.emplace_back(*net);
      } else if (auto address = parse_address(piece)) {
        list->entries.emplace_back(*address);
      } else if (piece.front() == '.') {
        // The dot is dropped, so ".Example.com" is stored as "example.com" and covers that domain
        // itself as well as its subdomains. A lone "." is ignored.
        if (piece.size() > 1) list->entries.emplace_back(Suffix{text::ascii_lower(piece.substr(1))});
      } else {
        list->entries.emplace_back(Exact{text::ascii_lower(piece)});
      }
    }
    if (comma == value.npos) break;
    start = comma + 1;
  }
  return list;
}

// Parses before taking the lock, so readers wait only for the pointer swap. No source, or a blank
// value, clears the active list.
void install_active(std::optional<AllowlistSource> source) {
  std::shared_ptr<const ActiveAllowlist> list;
  if (source) list = parse_allowlist(source->value, source->guc);
  std::shared_ptr<const ActiveAllowlist> previous;
  {
    std::unique_lock lock(ACTIVE_LOCK);
    previous = std::exchange(ACTIVE, std::move(list));
  }
  // `previous` is freed here, outside the lock, unless a snapshot still holds it.
}

namespace {
// Per thread, so a scope on one thread does not change what snapshot_active returns on another.
thread_local bool REFUSE_LOCAL = false;
}  // namespace

// A shared marker list with no entries and the refusal flag set. The host checks let it pass, so
// applying is_local_address to the destination is left to whoever holds the snapshot. The object
// is never deleted, which keeps it usable during static destruction.
std::shared_ptr<const ActiveAllowlist> local_refusal() {
  static const auto* instance = new std::shared_ptr<const ActiveAllowlist>(
      std::make_shared<const ActiveAllowlist>(ActiveAllowlist{{}, {}, true}));
  return *instance;
}

bool is_local_address(bool v6, const std::array<std::uint8_t, 16>& a) noexcept {
  auto v4_local = [](const std::uint8_t* b) {
    return b[0] == 0 || b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  };
  if (!v6) return v4_local(a.data());
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.data(), mapped, 12) == 0) return v4_local(a.data() + 12);
  bool zero_head = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_head && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;    // fe80::/10
  return (a[0] & 0xFE) == 0xFC;                              // fc00::/7
}

// Remembers the earlier flag so that scopes can nest. Each must end on the thread that began it,
// innermost first, for the right value to be restored.
LocalAddressScope::LocalAddressScope(bool refuse) noexcept : previous_(REFUSE_LOCAL) { REFUSE_LOCAL = refuse; }
LocalAddressScope::~LocalAddressScope() { REFUSE_LOCAL = previous_; }

// An installed list takes precedence; the thread's refusal flag counts only when there is none.
// The returned pointer keeps its list alive even if install_active replaces it meanwhile.
std::shared_ptr<const ActiveAllowlist> snapshot_active() {
  std::shared_ptr<const ActiveAllowlist> out;
  {
    std::shared_lock lock(ACTIVE_LOCK);
    out = ACTIVE;
  }
  if (!out && REFUSE_LOCAL) return local_refusal();
  return out;
}

std::string url_text(std::string_view text) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Yields the cleaned URL text, lower-case scheme and classified host together, so that a request
// made from `text` goes to the host that was checked.
std::expected<RequestUrl, EgressError> parse_request_url(std::string_view url) {
  http::CurlUrl handle = http::make_curl_url();
  if (!handle) return std::unexpected(EgressError::invalid_url("out of memory"));
  RequestUrl out{url_text(url), {}, {}};
  // Schemes libcurl does not support are accepted here; the scheme is returned for the caller to
  // judge.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, out.text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(EgressError::invalid_url(curl_url_strerror(rc)));
  out.scheme = text::ascii_lower(http::curl_url_part(handle.get(), CURLUPART_SCHEME).value_or(""));
  auto part = http::curl_url_part(handle.get(), CURLUPART_HOST);
  // A URL without a host is not an error: `host` stays empty, and check_host_against lets it pass.
  if (!part && part.error() == CURLUE_NO_HOST) return out;
  if (!part) return std::unexpected(EgressError::invalid_url(curl_url_strerror(part.error())));
  std::string host = std::move(*part);
  if (host.empty()) return out;
  if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    auto ascii = idna_to_ascii(host);
    if (!ascii || curl_url_set(handle.get(), CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK)
      return std::unexpected(EgressError::invalid_url(curl_url_strerror(CURLUE_BAD_HOSTNAME)));
    // The converted host was written into the handle, so the URL is read back to keep out.text and
    // the host in step: "bücher.example" becomes "xn--bcher-kva.example" in both.
    auto text = http::curl_url_part(handle.get(), CURLUPART_URL);
    if (!text) return std::unexpected(EgressError::invalid_url(curl_url_strerror(text.error())));
    out.text = std::move(*text);
    host = std::move(*ascii);
  }

  UrlHost& h = out.host.emplace();
  if (host.front() == '[') {
    // The count stops just before the closing bracket: in "[::1]" it is at index 4, so three
    // characters, "::1", are taken.
    std::string inner = host.substr(1, host.find(']') - 1);
    inner = inner.substr(0, inner.find('%'));  // a zone id plays no part
    if (inet_pton(AF_INET6, inner.c_str(), h.address.data()) != 1)
      return std::unexpected(EgressError::invalid_url("invalid IPv6 address: " + inner));
    char buf[INET6_ADDRSTRLEN];
    // Rewrites the address in its standard short form, so 0:0:0:0:0:0:0:1 is reported as ::1.
    inet_ntop(AF_INET6, h.address.data(), buf, sizeof buf);
    h.kind = UrlHost::Kind::Ipv6;
    h.text = buf;
  } else if (inet_pton(AF_INET, host.c_str(), h.address.data()) == 1) {
    h.kind = UrlHost::Kind::Ipv4;
    h.text = host;
  } else {
    h.kind = UrlHost::Kind::Domain;
    h.text = text::ascii_lower(host);
  }
  return out;
}

std::expected<std::optional<UrlHost>, EgressError> url_host(std::string_view url) {
  auto parsed = parse_request_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->host);
}

// Names are tested against Exact and Suffix entries, addresses against Net entries. No name is
// resolved here, so a host name is not admitted by a range that contains its address.
std::expected<void, EgressError> check_host_against(const std::optional<UrlHost>& host,
                                                    const ActiveAllowlist* list) {
  if (!list || list->local_addresses_refused || !host) return {};
  bool allowed = false;
  if (host->kind == UrlHost::Kind::Domain) {
    for (const auto& entry : list->entries) allowed = allowed || domain_matches(host->text, entry);
  } else {
    bool v6 = host->kind == UrlHost::Kind::Ipv6;
    for (const auto& entry : list->entries)
      if (const auto* net = std::get_if<Net>(&entry)) allowed = allowed || net->contains(v6, host->address);
  }
  if (allowed) return {};
  return std::unexpected(EgressError::denied(host->text, list->guc));
}

// Without a list to enforce, the URL is not even parsed, so a malformed one is not reported here.
std::expected<void, EgressError> check_url_against(std::string_view url, const ActiveAllowlist* list) {
  if (!list || list->local_addresses_refused) return {};
  auto host = url_host(url);
  if (!host) return std::unexpected(host.error());
  return check_host_against(*host, list);
}

std::expected<void, EgressError> check_url(std::string_view url) {
  // Holding the snapshot in a local keeps the raw pointer valid for the whole check.
  auto list = snapshot_active();
  return check_url_against(url, list.get());
}

namespace {

// Written once, by the first store build of the process; read without a lock afterwards.
std::once_flag SOURCE_SET;
AllowlistSourceFn SOURCE;

}  // namespace

void set_allowlist_source(AllowlistSourceFn source) {
  // Only the first call takes effect; a source passed later is ignored.
  std::call_once(SOURCE_SET, [&] { SOURCE = std::move(source); });
}

// Checks a bare host, not a URL, against the setting as SOURCE reports it at this moment, not
// against ACTIVE. With no source, no value or a blank value, the host passes. IPv6 addresses are
// expected without brackets, as parse_address reads them.
std::expected<void, EgressError> check_host(std::string_view host) {
  if (!SOURCE) return {};
  auto snapshot = SOURCE();
  if (!snapshot) return {};
  auto list = parse_allowlist(snapshot->value, snapshot->guc);
  if (!list) return {};
  if (auto address = parse_address(host)) {
    for (const auto& entry : list->entries)
      if (const auto* net = std::get_if<Net>(&entry); net && net->contains(address->v6, address->address)) return {};
  } else {
    std::string lower = text::ascii_lower(host);
    for (const auto& entry : list->entries)
      if (domain_matches(lower, entry)) return {};
  }
  return std::unexpected(EgressError::denied(text::ascii_lower(host), list->guc));
}

}  // namespace ovra::runtime::egress
