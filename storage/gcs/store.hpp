// The Google Cloud Storage store over the JSON API: listing (prefix, pageToken), media download,
// media upload in one request and delete, with a bearer token unless unsigned. Every URL it sends
// to (the API's, the token endpoint's, the metadata server's) passes the allow-list snapshot taken
// when it was built; redirects are never followed.
#pragma once

#include "storage/gcs/credentials.hpp"
#include "storage/gcs/options.hpp"
#include "storage/object_store/object_store.hpp"
#include "runtime/egress/allowlist.hpp"
#include "ovra/cpp_only.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovra::storage::gcs {

struct GcsStoreConfig {
  std::string bucket;
  std::string base_url = std::string(PUBLIC_BASE_URL);
  bool skip_signature = false;
  std::optional<std::string> bearer_token;
  std::optional<ServiceAccountKey> service_account;
  bool metadata_server = false;  // no credential given: the metadata server's token
  std::string metadata_base = std::string(METADATA_BASE);
  Settings settings;  // the mapped settings, for the shared HTTP-client ones
  std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot;
  std::function<std::chrono::system_clock::time_point()> clock;  // the JWT's time; the clock unless a test fixes it
};

// The store's configuration from the mapped settings, the bucket and an optional bearer token.
// Reads the service-account files that the settings name. `honoured(setting)` tells whether an
// option that acts as the server's own identity (and "metadata server" for none given) may be
// used here; a refused one is an error naming it.
std::expected<GcsStoreConfig, ObjectStoreError> config_from_settings(const std::string& bucket, const Settings& settings,
                                                                     std::optional<std::string> bearer_token,
                                                                     const std::function<bool(std::string_view)>& honoured);

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_gcs_store(GcsStoreConfig config);

// The GCS build of a storage location: the options copied, the bearer token taken out, the rest
// mapped; the public host checked, and the `google_base_url` host when one is set; the bucket from
// the URL's host. The store is not scoped to the URL's path.
std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_google_from_opts(
    const std::string& url, const Options& options, const std::function<bool(std::string_view)>& honoured,
    std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot);

}  // namespace ovra::storage::gcs
