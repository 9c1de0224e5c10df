/*
 * Separates a location's raw options into a bearer token and the settings the store works with.
 * The token is taken out first, since the mapping that follows consumes the remaining map and
 * keeps recognised keys only. The identity test serves the later configuration step, which refuses
 * such settings where they are not honoured.
 */
#include "storage/gcs/options.hpp"

#include "storage/http/store_http.hpp"

#include <array>

namespace ovra::storage::gcs {

namespace {

const std::array<SettingSpelling, 6> SETTINGS = {{
    {"google_service_account", {"google_service_account", "google_service_account_path", "service_account", "service_account_path"}},
    {"google_service_account_key", {"google_service_account_key", "service_account_key"}},
    {"google_bucket", {"google_bucket", "google_bucket_name", "bucket", "bucket_name"}},
    {"google_base_url", {"google_base_url", "base_url"}},
    {"google_application_credentials", {"google_application_credentials", "application_credentials"}},
    {"google_skip_signature", {"google_skip_signature", "skip_signature"}},
}};

}  // namespace

std::optional<std::string> extract_credentials_from_options(Options& options) {
  // `empty()` asks whether the key was found, not whether its value is blank.
  auto token = options.extract("gcs.oauth2.token");
  if (token.empty()) return std::nullopt;
  return std::move(token.mapped());
}

std::optional<std::string_view> google_setting_of(std::string_view key) {
  return spelled_setting(SETTINGS, key, "google_");
}

Settings map_options_into_google_config_keys(Options options) {
  Settings settings;
  // The map iterates in key order and later spellings overwrite earlier ones: with both `bucket`
  // and `google_bucket` given, `google_bucket` wins.
  for (auto& [key, value] : options)
    if (auto setting = google_setting_of(key)) settings.insert_or_assign(std::string(*setting), std::move(value));
  return settings;
}

bool is_host_identity_key(std::string_view setting) {
  return setting == "google_service_account" || setting == "google_application_credentials";
}

}  // namespace ovra::storage::gcs
