// The S3 store's option vocabulary (its own setting names, their spellings and the factory's
// aliases) and the egress checks around the bucket-region probe.
#pragma once

#include "storage/http/store_http.hpp"
#include "storage/object_store/error.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <map>
#include <string>

namespace ovra::storage::s3 {

using Options = std::map<std::string, std::string>;
using Settings = std::map<std::string, std::string>;

// The host of the global S3 endpoint and the domain of the regional ones.
inline constexpr std::string_view GLOBAL_HOST = "s3.amazonaws.com";
inline constexpr std::string_view S3_DOMAIN = "amazonaws.com";

// Option keys to settings; keys that name no setting are dropped.
Settings map_options_into_amazon_s3_config_keys(Options options);

// The endpoint the settings give: `aws_endpoint_url_s3`, which wins, else `aws_endpoint`; none for AWS.
const std::string* endpoint_setting(const Settings& settings);

// The lower-cased host of an endpoint URL (an IPv6 address without its brackets), or the
// "egress_denied" error for an endpoint that does not parse or has no host.
inline std::expected<std::string, ObjectStoreError> host_of_endpoint(const std::string& endpoint) {
  return storage::host_of_endpoint("S3", endpoint);
}

// The global endpoint's host, checked when neither a region nor an endpoint is set.
std::expected<void, ObjectStoreError> check_pre_detect_egress(const Settings& settings, std::string_view global_host);
// The endpoint's host (as endpoint_setting gives it), else the regional endpoint's host.
std::expected<void, ObjectStoreError> check_egress(const Settings& settings);

}  // namespace ovra::storage::s3
