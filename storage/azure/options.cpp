/*
 * Turns the options and URL of an Azure location into canonical settings, a Blob base URL with
 * account and container, and a host for the allow-list check. map_options_into_azure_config_keys
 * has to run first, since the other functions look settings up by canonical name. resolve_target
 * and check_egress then each read the URL for themselves through the same helpers. In both, a
 * configured endpoint goes before the emulator, and the emulator before what the URL names.
 */
#include "storage/azure/options.hpp"

#include "storage/http/store_http.hpp"
#include "common/text/unicode.hpp"

#include <array>
#include <format>
#include <string_view>

namespace ovra::storage::azure {

namespace {

// Each row holds the canonical name, then the spellings accepted for it, the canonical one
// included. The Fabric token options are listed although no flow uses them: that way they reach
// select_flow and are refused, where an unknown key would be dropped. The array size must grow
// with a new row.
const std::array<SettingSpelling, 23> SETTINGS = {{
    {"azure_storage_account_name", {"azure_storage_account_name", "account_name"}},
    {"azure_storage_account_key",
     {"azure_storage_account_key", "azure_storage_access_key", "azure_storage_master_key", "account_key", "access_key", "master_key"}},
    {"azure_storage_client_id", {"azure_storage_client_id", "azure_client_id", "client_id"}},
    {"azure_storage_client_secret", {"azure_storage_client_secret", "azure_client_secret", "client_secret"}},
    {"azure_storage_tenant_id",
     {"azure_storage_tenant_id", "azure_storage_authority_id", "azure_tenant_id", "azure_authority_id", "tenant_id", "authority_id"}},
    {"azure_storage_authority_host", {"azure_storage_authority_host", "azure_authority_host", "authority_host"}},
    {"azure_storage_sas_key", {"azure_storage_sas_key", "azure_storage_sas_token", "sas_key", "sas_token"}},
    {"azure_storage_token", {"azure_storage_token", "bearer_token", "token"}},
    {"azure_storage_use_emulator", {"azure_storage_use_emulator", "use_emulator"}},
    {"azure_storage_endpoint", {"azure_storage_endpoint", "azure_endpoint", "endpoint"}},
    {"azure_use_fabric_endpoint", {"azure_use_fabric_endpoint", "use_fabric_endpoint"}},
    {"azure_msi_endpoint", {"azure_msi_endpoint", "azure_identity_endpoint", "identity_endpoint", "msi_endpoint"}},
    {"azure_object_id", {"azure_object_id", "object_id"}},
    {"azure_msi_resource_id", {"azure_msi_resource_id", "msi_resource_id"}},
    {"azure_federated_token_file", {"azure_federated_token_file", "federated_token_file"}},
    {"azure_use_azure_cli", {"azure_use_azure_cli", "use_azure_cli"}},
    {"azure_skip_signature", {"azure_skip_signature", "skip_signature"}},
    {"azure_container_name", {"azure_container_name", "container_name"}},
    {"azure_disable_tagging", {"azure_disable_tagging", "disable_tagging"}},
    {"azure_fabric_token_service_url", {"azure_fabric_token_service_url", "fabric_token_service_url"}},
    {"azure_fabric_workload_host", {"azure_fabric_workload_host", "fabric_workload_host"}},
    {"azure_fabric_session_token", {"azure_fabric_session_token", "fabric_session_token"}},
    {"azure_fabric_cluster_identifier", {"azure_fabric_cluster_identifier", "fabric_cluster_identifier"}},
}};

ObjectStoreError azure_error(std::string_view text) { return ObjectStoreError::generic("MicrosoftAzure", text); }

// The domain of the account's Blob host when the URL does not give it.
std::string blob_domain(const Settings& settings) {
  return std::string(setting_is_true(settings, "azure_use_fabric_endpoint") ? FABRIC_BLOB_DOMAIN : BLOB_DOMAIN);
}

// The Blob host of an account host the URL names: a Data Lake host ("dfs") speaks Blob under "blob".
std::string blob_host_of(std::string host) {
  // Swaps the suffix and keeps the account: "acct.dfs.core.windows.net" becomes
  // "acct.blob.core.windows.net". The comparison is case-sensitive, so the host must arrive in
  // lower case, as resolve_target passes it.
  for (auto [dfs, blob] : {std::pair{".dfs.core.windows.net", ".blob.core.windows.net"},
                           std::pair{".dfs.fabric.microsoft.com", ".blob.fabric.microsoft.com"}})
    if (host.ends_with(dfs)) return host.substr(0, host.size() - std::string_view(dfs).size()) + blob;
  // Hosts with other suffixes, Blob hosts among them, stay as they are.
  return host;
}

// Works on the raw text because the user-info has to be kept: "c@h/p" after the scheme gives
// "c@h". Without a "/", "?" or "#" the whole rest is the authority, and without "://" the result
// is empty.
std::string_view authority_of(std::string_view url_text) {
  auto scheme_end = url_text.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url_text.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// az://, adl://, azure:// and abfs[s]:// without "container@" carry the container as their host.
bool host_names_container(const Url& url, std::string_view url_text) {
  const std::string& scheme = url.scheme();
  if (scheme == "az" || scheme == "adl" || scheme == "azure") return true;
  // An "@" means that the container stands before it and the host is the account's, so the answer
  // is no.
  return (scheme == "abfs" || scheme == "abfss") && authority_of(url_text).find('@') == std::string_view::npos;
}

}  // namespace

Settings map_options_into_azure_config_keys(Options options) {
  Settings settings;
  for (auto& [key, value] : options) {
    std::string_view name = key;
    // One prefix at most is removed. The dot is part of each, so "adls.token" is not caught by
    // "adl.".
    for (std::string_view prefix : {"azure.", "az.", "adl.", "adls.", "abfs.", "abfss."})
      if (name.starts_with(prefix)) {
        name.remove_prefix(prefix.size());
        break;
      }
    // Cuts at the next dot: "azure.account_key.x" becomes "account_key", while "fs.azure.key"
    // becomes "fs", which matches no row.
    name = name.substr(0, name.find('.'));
    // When two spellings name one setting, the one met later in `options` wins. The hyphenated
    // "sas-token" is in no row and is handled apart.
    if (auto setting = spelled_setting(SETTINGS, name, "azure_")) settings.insert_or_assign(std::string(*setting), std::move(value));
    else if (name == "sas-token") settings.insert_or_assign("azure_storage_sas_key", std::move(value));
    // Any other key is not the Azure store's: dropped without a word.
  }
  return settings;
}

std::expected<std::string, ObjectStoreError> host_of_endpoint(const std::string& endpoint) {
  // The qualifier is needed: unqualified, the name would find this one-argument function and not
  // the shared one.
  return storage::host_of_endpoint("Azure", endpoint);
}

std::expected<Target, ObjectStoreError> resolve_target(const std::string& url_text, const Settings& settings) {
  auto url = Url::parse(url_text);
  if (!url) return std::unexpected(azure_error(std::format("Unable to parse the URL: {}", url.error())));
  const std::string& scheme = url->scheme();
  Target target;
  std::string url_host;  // the account's host when the URL names it
  if (host_names_container(*url, url_text)) {
    // A URL without a host gives an empty container, which is refused below.
    target.container = url->host().value_or("");
  } else if (scheme == "abfs" || scheme == "abfss") {
    // abfss://container@account.dfs.core.windows.net/path: the container is the user-info.
    std::string_view authority = authority_of(url_text);
    // host_names_container has already taken the URLs without "@", so rfind finds one here. It
    // splits at the last, so an earlier "@" stays in the container.
    target.container = std::string(authority.substr(0, authority.rfind('@')));
    url_host = text::ascii_lower(url->host().value_or(""));
  } else if (scheme == "https") {
    // https://account.blob.core.windows.net/container/path
    url_host = text::ascii_lower(url->host().value_or(""));
    std::string path = url->path();
    // The path "/data/a/b" becomes "data/a/b" and yields the container "data"; the path "/" yields
    // an empty one.
    std::string_view first = std::string_view(path).substr(path.starts_with('/') ? 1 : 0);
    target.container = std::string(first.substr(0, first.find('/')));
  } else {
    return std::unexpected(azure_error(std::format("Unable to recognise the Azure URL \"{}\"", url_text)));
  }
  if (target.container.empty()) return std::unexpected(azure_error(std::format("no container in the URL \"{}\"", url_text)));

  const bool emulator = setting_is_true(settings, "azure_storage_use_emulator");
  const std::string* endpoint = setting_value(settings, "azure_storage_endpoint");
  if (const std::string* account = setting_value(settings, "azure_storage_account_name")) target.account = *account;
  // The URL's account overrides the configured one: the host "acct.blob.core.windows.net" gives
  // "acct" whatever azure.account_name says.
  if (!url_host.empty()) target.account = url_host.substr(0, url_host.find('.'));
  // The emulator's account is just a default and does not replace a name from the settings or the
  // URL.
  if (target.account.empty() && emulator) target.account = EMULATOR_ACCOUNT;
  if (target.account.empty())
    return std::unexpected(azure_error("no account: set azure.account_name, or azure_storage_use_emulator for the emulator"));

  // This goes before the URL's own host, so an https URL that names its account is still served
  // from the endpoint, with that account as the path segment.
  if (endpoint || emulator) {
    // An endpoint of its own, or the emulator: the account is the first path segment, unless the
    // endpoint already names a path.
    std::string base = endpoint ? *endpoint : std::string(EMULATOR_ENDPOINT);
    while (base.ends_with('/')) base.pop_back();
    auto parsed = Url::parse(base);
    // Both "/" and "" count as no path. With account "acct", an endpoint without a path gets
    // "/acct" added, and one ending in "/custom" is used unchanged.
    const bool has_path = parsed && parsed->path() != "/" && !parsed->path().empty();
    target.base = has_path ? base : base + "/" + target.account;
  } else if (!url_host.empty()) {
    target.base = "https://" + blob_host_of(url_host);
  } else {
    // Reached by URLs whose host is the container; the account then comes from the settings.
    target.base = "https://" + target.account + "." + blob_domain(settings);
  }
  return target;
}

// Finds a host even where resolve_target would fail, and leaves it to that function to report a
// bad URL or a missing account.
std::expected<void, ObjectStoreError> check_egress(const std::string& url_text, const Settings& settings) {
  std::string host;
  if (const std::string* endpoint = setting_value(settings, "azure_storage_endpoint")) {
    auto parsed = host_of_endpoint(*endpoint);
    if (!parsed) return std::unexpected(parsed.error());
    host = std::move(*parsed);
  } else if (setting_is_true(settings, "azure_storage_use_emulator")) {
    // Dereferenced without a test because the input is a constant, which has to stay a parsable
    // URL.
    host = *host_of_endpoint(std::string(EMULATOR_ENDPOINT));
  } else {
    auto url = Url::parse(url_text);
    // If the host is really the container, as in az URLs, it must not be tested as a network host;
    // the account's host is put together from the settings instead.
    if (url && url->host() && !host_names_container(*url, url_text)) {
      host = text::ascii_lower(*url->host());
    } else if (const std::string* account = setting_value(settings, "azure_storage_account_name")) {
      host = *account + "." + blob_domain(settings);
    } else {
      // With no account known, the bare Blob domain stands in for the host.
      host = blob_domain(settings);
    }
  }
  return check_store_host(host);
}

}  // namespace ovra::storage::azure
