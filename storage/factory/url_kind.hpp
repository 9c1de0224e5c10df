// Which kind of store a storage location's URL names, by its scheme and host.
#pragma once

#include "storage/url/url.hpp"
#include "ovra/cpp_only.hpp"

#include <optional>

namespace ovra::storage {

enum class UrlKind { Local, Memory, S3, Gcs, Azure, Http };

// None for a URL of no known kind (another scheme, `file` or `memory` with a host, a cloud scheme
// without one).
std::optional<UrlKind> classify_url(const Url& url);

}  // namespace ovra::storage
