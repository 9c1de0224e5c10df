// Routing options per store kind, judged by the setting a key spells (every alias and prefix of it).
#include "storage/factory/routing.hpp"

#include "storage/azure/options.hpp"
#include "storage/gcs/options.hpp"
#include "storage/s3/options.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace ovra::storage {

namespace {

// Checked for S3, Azure and GCS alike, next to each kind's own list.
constexpr std::array<std::string_view, 4> SHARED = {"proxy_url", "proxy_excludes", "allow_http", "allow_invalid_certificates"};

// Names are compared exactly, so an entry must be spelled as the option map returns it. The size
// must equal the number of entries, since a spare slot would hold an empty name.
constexpr std::array<std::string_view, 10> S3 = {
    "aws_endpoint",        "aws_endpoint_url_s3",     "aws_endpoint_url_sts",
    "aws_metadata_endpoint", "aws_container_credentials_full_uri", "aws_container_credentials_relative_uri",
    "aws_region",          "aws_default_region",      "aws_virtual_hosted_style_request",
    "aws_s3_express"};

constexpr std::array<std::string_view, 8> AZURE = {
    "azure_storage_account_name", "azure_storage_authority_host", "azure_storage_use_emulator",
    "azure_storage_endpoint",     "azure_use_fabric_endpoint",    "azure_msi_endpoint",
    "azure_fabric_token_service_url", "azure_fabric_workload_host"};

constexpr std::array<std::string_view, 1> GCS = {"google_base_url"};

// True when at least one mapped setting is in `own` or SHARED. Values are not looked at, and an
// empty map gives false.
template <class Settings, std::size_t N>
bool any_routing(const Settings& settings, const std::array<std::string_view, N>& own) {
  return std::ranges::any_of(settings, [&](const auto& setting) {
    std::string_view name = setting.first;
    return std::ranges::find(own, name) != own.end() || std::ranges::find(SHARED, name) != SHARED.end();
  });
}

}  // namespace

bool routes_requests(UrlKind kind, std::string_view key) {
  // This holds for every kind, also for Local, Memory and Http, which answer false to any other
  // key.
  if (key == "url") return true;
  // The option maps take whole maps, so the key travels alone with a filler value; only the names
  // that come back matter.
  std::map<std::string, std::string> one{{std::string(key), "x"}};
  switch (kind) {
    case UrlKind::S3: return any_routing(s3::map_options_into_amazon_s3_config_keys(std::move(one)), S3);
    case UrlKind::Azure: return any_routing(azure::map_options_into_azure_config_keys(std::move(one)), AZURE);
    case UrlKind::Gcs: return any_routing(gcs::map_options_into_google_config_keys(std::move(one)), GCS);
    case UrlKind::Local:
    case UrlKind::Memory:
    case UrlKind::Http: return false;
  }
  return false;
}

}  // namespace ovra::storage
