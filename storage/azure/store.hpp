// The Azure Blob store: List Blobs (paged by marker, the XML read as it arrives), Get Blob, Put Blob
// (a block blob in one request) and Delete Blob, authorised by Shared Key, a SAS, a bearer token
// (given or fetched at build) or nothing. Each URL is checked against the allow-list snapshot taken
// when the store was built.
#pragma once

#include "storage/azure/credentials.hpp"
#include "storage/azure/options.hpp"
#include "storage/object_store/object_store.hpp"
#include "runtime/egress/allowlist.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovra::storage::azure {

inline constexpr std::string_view API_VERSION = "2023-11-03";

struct AzureConfig {
  Target target;
  Flow flow = Flow::Unsigned;
  std::string account_key;  // Shared Key
  std::string token;        // a bearer token given, or fetched at build
  std::string sas;          // the SAS's query, without "?"
  Settings settings;        // the mapped settings, for the token flows and the HTTP client
  std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot;
  std::optional<unsigned> page_size;  // List Blobs' maxresults; the service's own when none
  std::function<std::chrono::system_clock::time_point()> clock;  // the request time; the clock unless a test fixes it
};

// The store's configuration from the location's URL and mapped settings; `honoured(key)` tells
// whether an option that acts as the server's own identity may be used here.
std::expected<AzureConfig, ObjectStoreError> config_from_settings(const std::string& url, const Settings& settings,
                                                                  const std::function<bool(std::string_view)>& honoured);

// Fetches the token of a fetched flow, then makes the store.
std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_azure_store(AzureConfig config);

// Options mapped, the build's host checked, the store made from the URL (its path is the caller's
// to scope).
std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_azure_from_opts(
    const std::string& url, Options options, const std::function<bool(std::string_view)>& honoured,
    std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot);

}  // namespace ovra::storage::azure
