// Settings from the process environment: variables with the service's prefix whose lower-cased
// names are setting names of that service; the caller's settings are never replaced.
#include "storage/factory/config.hpp"

#include "storage/factory/url_kind.hpp"
#include "storage/azure/store.hpp"
#include "storage/gcs/store.hpp"
#include "storage/http/store_http.hpp"
#include "storage/object_store/memory.hpp"
#include "storage/s3/options.hpp"
#include "common/text/utf8.hpp"
#include "common/text/unicode.hpp"

#include <unistd.h>

#include <format>
#include <functional>
#include <initializer_list>

namespace ovra::storage::factory {

namespace {

// Calls `take(lower-cased name, value)` for each variable whose name begins with `prefix` (exact
// case), in the environment's order, skipping any whose name or value is not UTF-8.
void each_prefixed(std::string_view prefix, const std::function<void(const std::string&, std::string_view)>& take) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view whole(*entry);
    auto eq = whole.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = whole.substr(0, eq), value = whole.substr(eq + 1);
    if (!name.starts_with(prefix) || text::find_invalid_utf8(name) || text::find_invalid_utf8(value)) continue;
    take(text::ascii_lower(name), value);
  }
}

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value && !text::find_invalid_utf8(value) ? value : nullptr;
}

}  // namespace

void add_amazon_s3_environment_variables(s3::Settings& settings) {
  each_prefixed("AWS_", [&settings](const std::string& name, std::string_view value) {
    // Every name here begins with "aws_", so only the store's own spellings can match.
    for (auto& [setting, _] : s3::map_options_into_amazon_s3_config_keys({{name, ""}})) settings.try_emplace(setting, value);
  });
  if (const char* allow = variable("ALLOW_HTTP"); allow && std::string_view(allow) == "true") settings.try_emplace("allow_http", "true");
}

void add_azure_environment_variables(std::map<std::string, std::string>& settings) {
  each_prefixed("AZURE_", [&settings](const std::string& name, std::string_view value) {
    // As for S3: every name here begins with "azure_", so only the store's own spellings can match.
    for (auto& [setting, _] : azure::map_options_into_azure_config_keys({{name, ""}})) settings.try_emplace(setting, value);
  });
}

void add_google_cloud_storage_environment_variables(gcs::Settings& settings) {
  if (!settings.contains("google_service_account") && !settings.contains("google_service_account_key")) {
    if (const char* path = variable("GOOGLE_SERVICE_ACCOUNT")) settings.emplace("google_service_account", path);
    else if (const char* key = variable("GOOGLE_SERVICE_ACCOUNT_KEY")) settings.emplace("google_service_account_key", key);
  }
  each_prefixed("GOOGLE_", [&settings](const std::string& name, std::string_view value) {
    if (auto setting = gcs::google_setting_of(name)) settings.try_emplace(std::string(*setting), value);
  });
}

Result<SharedStore> build_azure_from_env_vars(const Url& url) {
  std::map<std::string, std::string> settings;
  add_azure_environment_variables(settings);
  // The build checks the endpoint's host, else the URL's when it names the account, else the
  // account's: an az:// URL's host is a container's name.
  return azure::build_azure_from_opts(url.serialize(), azure::Options(settings.begin(), settings.end()),
                                      [](std::string_view) { return true; }, nullptr);
}

Result<SharedStore> build_google_from_env_vars(const Url& url) {
  gcs::Settings settings;
  add_google_cloud_storage_environment_variables(settings);
  if (auto allowed = check_store_host(gcs::PUBLIC_HOST); !allowed) return std::unexpected(allowed.error());
  auto kind = classify_url(url);
  if (kind == UrlKind::Memory) return SharedStore(std::make_shared<MemoryStore>());
  if (kind != UrlKind::Gcs)
    return std::unexpected(ObjectStoreError::generic("unsupported_object_store",
                                                     std::format("{} is not a Google Cloud Storage URL", redact_urls(url.serialize()))));
  auto store = gcs::build_google_from_opts(url.serialize(), gcs::Options(settings.begin(), settings.end()),
                                           [](std::string_view) { return true; }, nullptr);
  if (!store) return std::unexpected(store.error());
  return *store;
}

}  // namespace ovra::storage::factory
