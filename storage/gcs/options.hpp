// The Google Cloud Storage store's option vocabulary: the bearer-token option taken out first, then
// every other key under the setting it names (no aliases), the rest dropped.
#pragma once

#include "storage/object_store/error.hpp"
#include "ovra/cpp_only.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::storage::gcs {

using Options = std::map<std::string, std::string>;
using Settings = std::map<std::string, std::string>;

// The public JSON API endpoint, and the host every build is checked against.
inline constexpr std::string_view PUBLIC_HOST = "storage.googleapis.com";
inline constexpr std::string_view PUBLIC_BASE_URL = "https://storage.googleapis.com";

// Removes `gcs.oauth2.token` from `options`; its value, when it was there, is a static bearer token.
std::optional<std::string> extract_credentials_from_options(Options& options);

// The setting a key names: one of the store's own (under any of its keys) or a shared HTTP-client
// setting, with or without "google_".
std::optional<std::string_view> google_setting_of(std::string_view key);

// Option keys to settings; keys that name no setting are dropped.
Settings map_options_into_google_config_keys(Options options);

// The settings that make the server act with its own identity: honoured only where a superuser set
// them (the decision is the location owner's, never the caller's).
bool is_host_identity_key(std::string_view setting);

}  // namespace ovra::storage::gcs
