// A URL Standard parser for absolute URLs without IDNA, IPv6 compression or percent-decoding of
// hosts: what storage-location URLs need. Hosts of special schemes are lower-cased, hosts of other
// schemes kept as written.
#include "storage/url/url.hpp"

#include <algorithm>
#include <format>

namespace ovra::storage {

namespace {

// Splits an absolute URL into its parts, writes the parts back as text, and appends volume paths
// to it. Url::parse works by cutting pieces away: scheme first, then fragment and query, then
// authority, and what remains is the path. A path is kept either as a list of encoded segments or,
// for URLs such as "urn:x", as one opaque string that cannot be extended. join_storage_url relies
// on join_path, which extends a copy, and on serialize, so the parsed URL it is given stays
// unchanged. Failures come back as values.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

// An empty result means that the scheme has no default port.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// The sets below build on this one. Bytes above 0x7e belong to it, so a multi-byte UTF-8 character
// is encoded byte by byte. "%" is in none of the sets, which lets parse keep escapes already
// present in a URL.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_fragment_set(unsigned char c) { return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_set(unsigned char c) { return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  // The range from "[" to "]" also takes in the backslash between them.
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

template <class Pred>
std::string encode(std::string_view text, Pred in_set) {
  std::string out;
  for (char ch : text) {
    // A plain char may be negative for non-ASCII bytes; the cast gives the sets and the two-digit
    // hex format a value from 0 to 255.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c))
      out += std::format("%{:02X}", c);
    else
      out += ch;
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// A dot may also be written as %2e in either case, so "%2E." counts as a parent step too.
bool is_double_dot(std::string_view s) {
  std::string lower(s);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  std::size_t colon = input.find(':');
  // The text before the first colon must start with a letter. "a/b:c" fails in the loop below
  // because of its slash, and so counts as relative.
  bool scheme_ok = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(input[0]));
  for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
    auto c = static_cast<unsigned char>(input[i]);
    scheme_ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return std::unexpected("relative URL without a base");
  url.scheme_ = ascii_lower(std::string_view(input).substr(0, colon));
  const bool special = is_special(url.scheme_);
  std::string rest = input.substr(colon + 1);
  if (special) std::ranges::replace(rest, '\\', '/');

  // The fragment is cut before the query, because a "?" after "#" belongs to the fragment: "a#b?c"
  // has no query.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment_ = encode(std::string_view(rest).substr(hash + 1), in_fragment_set);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    url.query_ = encode(std::string_view(rest).substr(q + 1), in_query_set);
    rest.resize(q);
  }

  // r is a view into rest, so rest must not change from here on.
  std::string_view r = rest;
  bool authority = false;
  if (special && url.scheme_ != "file") {
    while (r.starts_with('/')) r.remove_prefix(1);
    authority = true;
  } else if (r.starts_with("//")) {
    r.remove_prefix(2);
    authority = true;
  }
  if (authority) {
    std::size_t end = r.find('/');
    std::string_view auth = r.substr(0, end);
    // The path keeps its leading slash. Without a slash there is no path, and substr with npos
    // would throw.
    r = end == std::string_view::npos ? std::string_view{} : r.substr(end);
    // Searching from the right puts earlier "@" signs into the user part, where they are encoded
    // as %40.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auto colon_at = info.find(':');
      url.userinfo_ = encode(info.substr(0, colon_at), in_userinfo_set);
      if (colon_at != std::string_view::npos) url.userinfo_ += ":" + encode(info.substr(colon_at + 1), in_userinfo_set);
      // The separator is stored along with the text, so serialize can place it straight before the
      // host.
      url.userinfo_ += "@";
      auth.remove_prefix(at + 1);
    }
    std::string_view host = auth;
    // An IPv6 address keeps its colons inside the brackets; a port can only follow the "]".
    std::size_t port_from = 0;
    if (auth.starts_with('[')) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
      if (close + 1 < auth.size() && auth[close + 1] != ':') return std::unexpected("invalid IPv6 address");
      port_from = close;
    }
    {
      // In "[::1]:9000" the bracket closes at 4 and the colon at 5 starts the port; in "[::1]" the
      // last colon is at 2 and is ignored. A colon at 0, as in ":80", is no port either and fails
      // the host check below.
      if (auto pc = auth.rfind(':'); pc != std::string_view::npos && pc > port_from) {
        host = auth.substr(0, pc);
        url.port_ = std::string(auth.substr(pc + 1));
        if (!std::ranges::all_of(url.port_, [](unsigned char c) { return std::isdigit(c); })) return std::unexpected("invalid port number");
        if (url.port_ == default_port(url.scheme_)) url.port_.clear();
      }
    }
    // Bracketed hosts are exempt, since they contain colons and brackets.
    for (char c : host)
      if (std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos && !host.starts_with('['))
        return std::unexpected("invalid domain character");
    if (special && url.scheme_ != "file" && host.empty()) return std::unexpected("empty host");
    url.host_ = special ? ascii_lower(host) : std::string(host);
    if (url.scheme_ == "file" && *url.host_ == "localhost") url.host_ = "";
    if (!url.userinfo_.empty() && url.host_->empty()) return std::unexpected("empty host");
  } else if (url.scheme_ == "file") {
    url.host_ = "";
  }

  // Neither dots nor slashes are interpreted in an opaque path, and segments_ stays empty.
  if (!authority && !special && !r.starts_with('/')) {
    url.opaque_ = true;
    url.opaque_path_ = encode(r, in_c0_control_set);
    return url;
  }
  // A hierarchical path: its segments after "." and ".." are resolved. Behind an authority an
  // empty path stays empty, except for special schemes, whose path is at least "/".
  if (r.empty() && authority && !special) return url;
  if (r.starts_with('/')) r.remove_prefix(1);
  std::size_t start = 0;
  // A trailing slash is kept as an empty last segment: "/base/" becomes "base" and "". For
  // "/./a/../c" the dot is skipped, "a" is added and removed again, and "c" remains.
  while (true) {
    std::size_t slash = r.find('/', start);
    std::string_view seg = r.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      // A ".." with nothing left to remove is ignored, so a path cannot climb above its root.
      if (!url.segments_.empty()) url.segments_.pop_back();
      // A final ".." or "." names a directory, so the result ends in a slash: "/a/.." gives "/".
      if (last) url.segments_.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) url.segments_.emplace_back();
    } else {
      url.segments_.push_back(encode(seg, in_path_set));
    }
    if (last) break;
    start = slash + 1;
  }
  return url;
}

std::string Url::path() const {
  if (opaque_) return opaque_path_;
  std::string out;
  for (const auto& s : segments_) out += "/" + s;
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//" + userinfo_ + *host_;
    if (!port_.empty()) out += ":" + port_;
  } else if (!opaque_ && segments_.size() > 1 && segments_.front().empty()) {
    // Without a host, a path starting with "//" would be read back as an authority. The segments
    // "" and "x" under s3 are therefore written as "s3:/.//x".
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::optional<Url> Url::join_path(std::string_view path) const {
  if (opaque_) return std::nullopt;
  Url out = *this;
  // Drops the base's trailing slash marker, which would otherwise leave an empty segment in the
  // middle: "/base/" with "vol/" must give "/base/vol/".
  if (!out.segments_.empty() && out.segments_.back().empty()) out.segments_.pop_back();
  const bool special = is_special(scheme_);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Skipping these pieces keeps the result below the base path. Encoding "%" means that a piece
    // written as "%2e%2e" stays a literal name and is not a parent step when parsed again.
    if (!piece.empty() && piece != "." && piece != "..")
      out.segments_.push_back(encode(piece, [special](unsigned char c) { return in_path_set(c) || c == '%' || (special && c == '\\'); }));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (path.ends_with('/')) out.segments_.emplace_back();
  return out;
}

std::string CannotBeABaseUrlError::message() const {
  return std::format("storage location URL '{}' cannot be a base (cannot append path segments)", url);
}
// The debug format adds the quotes and escapes special characters.
std::string CannotBeABaseUrlError::debug() const { return std::format("CannotBeABaseUrlError({:?})", url); }

std::expected<std::string, CannotBeABaseUrlError> join_storage_url(const Url& url, const std::optional<std::string>& path) {
  if (!path) return url.serialize();
  bool has_piece = false;
  for (std::size_t i = 0; i < path->size() && !has_piece; ++i) has_piece = (*path)[i] != '/';
  // Handled before joining because join_path with "" would strip the base's trailing slash, and an
  // opaque URL would be refused although nothing is to be appended.
  if (!has_piece) return url.serialize();
  auto joined = url.join_path(*path);
  if (!joined) return std::unexpected(CannotBeABaseUrlError{url.serialize()});
  return joined->serialize();
}

}  // namespace ovra::storage
