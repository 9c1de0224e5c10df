// Credentials from the host's identity: a web-identity token exchanged at STS, a container's
// credential endpoint, or the instance metadata service (IMDSv2, v1 only when allowed), with the
// time they expire. Each host contacted passes the stores' allow-list first.
#pragma once

#include "storage/http/store_http.hpp"
#include "storage/object_store/error.hpp"
#include "storage/s3/options.hpp"
#include "storage/s3/sigv4.hpp"
#include "runtime/egress/allowlist.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <expected>
#include <memory>

namespace ovra::storage::s3 {

struct HostCredentials {
  Credentials credentials;
  std::optional<std::chrono::system_clock::time_point> expires;  // none: they do not expire
};

// `live_check`: each host also passes the allow-list the stores' source gives now, which reads the
// server's settings and so only works on the backend thread; without it the snapshot alone decides.
std::expected<HostCredentials, ObjectStoreError> fetch_host_credentials(const Settings& settings, const std::string& region,
                                                                       const HttpOptions& options,
                                                                       std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot,
                                                                       bool live_check);

}  // namespace ovra::storage::s3
