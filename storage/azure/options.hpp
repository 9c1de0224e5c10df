// The Azure Blob store's option vocabulary (its setting names, their spellings, the prefixes a
// location's keys may carry), where a location's URL points, and the egress check of its host.
#pragma once

#include "storage/http/store_http.hpp"
#include "storage/object_store/error.hpp"
#include "storage/url/url.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>

namespace ovra::storage::azure {

using Options = std::map<std::string, std::string>;
using Settings = std::map<std::string, std::string>;

inline constexpr std::string_view BLOB_DOMAIN = "blob.core.windows.net";
inline constexpr std::string_view FABRIC_BLOB_DOMAIN = "blob.fabric.microsoft.com";
// The emulator's endpoint and its published development account.
inline constexpr std::string_view EMULATOR_ENDPOINT = "http://127.0.0.1:10000";
inline constexpr std::string_view EMULATOR_ACCOUNT = "devstoreaccount1";
inline constexpr std::string_view EMULATOR_KEY =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Option keys to settings; keys that name no setting are dropped.
Settings map_options_into_azure_config_keys(Options options);

// The lower-cased host of an endpoint URL, or the "egress_denied" error for an endpoint that does
// not parse or has no host.
std::expected<std::string, ObjectStoreError> host_of_endpoint(const std::string& endpoint);

// What a location's URL and settings name: the service's base URL (scheme://authority, with the
// account as the first path segment for an endpoint or the emulator), the account and the container.
struct Target {
  std::string base;
  std::string account;
  std::string container;
};
// "MicrosoftAzure" errors for a URL that names no container or a setting set that names no account.
std::expected<Target, ObjectStoreError> resolve_target(const std::string& url, const Settings& settings);

// The host the build checks: the endpoint's (the emulator's included), else the URL's own host when
// it is the account's, else the account's Blob host; never a container's name.
std::expected<void, ObjectStoreError> check_egress(const std::string& url, const Settings& settings);

}  // namespace ovra::storage::azure
