// The parts of a cloud store's request URLs: percent-encoding as the services sign it, the canonical
// query, and an endpoint URL split into scheme, authority and path.
#pragma once
#include "ovra/cpp_only.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::storage {

// Names and values of a query or of headers, in order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// RFC 3986 encoding as the services sign it: unreserved characters kept, "/" kept only when asked.
std::string uri_encode(std::string_view text, bool keep_slash);

// The canonical query text: each name and value encoded, sorted by name, then value.
std::string canonical_query(const Fields& query);

// The scheme, the authority as sent in the Host header (the scheme's own port left out) and the
// path, of an endpoint URL; none when it is not an http or https URL with a host.
struct Endpoint {
  std::string scheme, authority, path;
};
std::optional<Endpoint> split_endpoint(std::string_view url);

}  // namespace ovra::storage
