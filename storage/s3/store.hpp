// The S3 store: ListObjectsV2 (paged, keys URL-encoded, the XML read as it arrives), GetObject,
// PutObject in one request and DeleteObject, signed with SigV4 unless anonymous. Requests go through
// the stores' HTTP client (storage/http/): redirects off, each URL and its proxy checked against the
// allow-list snapshot taken when the store was built.
#pragma once

#include "storage/http/store_http.hpp"
#include "storage/object_store/object_store.hpp"
#include "storage/s3/options.hpp"
#include "storage/s3/sigv4.hpp"
#include "runtime/egress/allowlist.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovra::storage::s3 {

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  // scheme://host[:port] of an S3-compatible service; none for AWS itself.
  std::optional<std::string> endpoint;
  bool virtual_hosted = false;
  HttpOptions http;  // the shared HTTP-client settings
  std::optional<Credentials> credentials;  // none: requests go unsigned, unless...
  bool host_credentials = false;           // ...taken from the host's identity when the store is built
  Settings settings;                       // the mapped settings, for the host's credential sources
  bool unsigned_payload = false;
  // Headers of every request (the request payer) and of writes (server-side encryption); a key of
  // the customer's own goes with reads of objects too. Each is signed.
  Fields request_headers, write_headers, read_headers;
  bool checksum_sha256 = false;  // each write carries its SHA-256 for the service to check
  std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot;
  // The signing time; the clock unless a test fixes it.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// The store's configuration from the mapped settings and the URL's bucket. "S3" errors for a
// setting that cannot be used; `honoured(key)` tells whether an option that acts as the server's own
// identity may be used here.
std::expected<S3Config, ObjectStoreError> config_from_settings(const std::string& bucket, const Settings& settings,
                                                               const std::function<bool(std::string_view)>& honoured);

// The options only honoured on a location owned by a superuser, whoever calls.
bool is_host_identity_key(std::string_view setting);

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_s3_store(S3Config config);

// The region of `bucket` from an unsigned HEAD to its host on the global endpoint (`global_host`,
// host[:port], spoken over HTTPS); the three "S3" errors of the probe, or the egress error for a
// bucket host outside the allow-list.
std::expected<std::string, ObjectStoreError> detect_region(const std::string& bucket, std::string_view global_host,
                                                           std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot = nullptr);

}  // namespace ovra::storage::s3
