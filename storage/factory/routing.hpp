// Which location options decide where a store's requests (and its credential fetches) go. A user
// mapping that sets one of them points the server's credentials somewhere its owner never chose.
#pragma once

#include "storage/factory/url_kind.hpp"
#include "ovra/cpp_only.hpp"

#include <string_view>

namespace ovra::storage {

// Whether option `key`, spelled as a location's options spell it, changes where the requests of a
// store of `kind` go or how surely they reach it: the location's URL, an endpoint or base URL, a
// proxy, an authority, token or metadata host, what picks the host (region, account, emulator), plain
// http and unverified certificates.
bool routes_requests(UrlKind kind, std::string_view key);

}  // namespace ovra::storage
