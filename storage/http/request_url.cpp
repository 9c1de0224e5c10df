/*
 * Stateless string helpers for request URLs: percent-encoding, a query string in a fixed order
 * built on that encoding, and the splitting of an endpoint into normalised parts. None of them
 * sends anything.
 */
#include "storage/http/request_url.hpp"

#include "common/text/unicode.hpp"

#include <algorithm>

namespace ovra::storage {

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // `unsigned char` matters: a non-ASCII byte held in a signed char would be negative and index
  // outside `digits`.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: a space, 0x20, becomes "%20".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string canonical_query(const Fields& query) {
  Fields encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorted after encoding because encoding changes the order: "{" follows "a" as a raw byte, but
  // its form "%7B" comes before it. Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + '=' + value;
  }
  return out;
}

std::optional<Endpoint> split_endpoint(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Endpoint out;
  out.scheme = text::ascii_lower(url.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  out.authority = text::ascii_lower(authority);
  if (out.authority.empty()) return std::nullopt;
  const std::string_view default_port = out.scheme == "http" ? ":80" : ":443";
  if (out.authority.ends_with(default_port) && out.authority.back() != ']')
    out.authority.resize(out.authority.size() - default_port.size());
  if (slash != std::string_view::npos && rest[slash] == '/') {
    std::string_view path = rest.substr(slash);
    out.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return out;
}

}  // namespace ovra::storage
