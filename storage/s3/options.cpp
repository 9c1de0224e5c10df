/*
 * Translates a caller's options into the names the S3 code looks up, and decides which S3 host has
 * to pass the allow-list. The mapping runs first, because everything else here reads its result.
 * endpoint_setting holds the precedence between the two endpoint settings, and both egress checks
 * rely on it. check_pre_detect_egress deals with the global host while neither region nor endpoint
 * is set, check_egress with the host that an endpoint or region leads to.
 */
#include "storage/s3/options.hpp"

#include "storage/url/url.hpp"
#include "runtime/egress/allowlist.hpp"

#include <array>
#include <format>
#include <string_view>

namespace ovra::storage::s3 {

namespace {

// Each row holds a setting's name and then the spellings accepted for it. The name is what the
// rest of the S3 code passes to setting_value, so a renamed one has to change there too. The count
// is part of the type: a row too many does not compile, while a row too few leaves a blank one at
// the end.
const std::array<SettingSpelling, 30> SETTINGS = {{
    {"aws_access_key_id", {"aws_access_key_id", "access_key_id"}},
    {"aws_secret_access_key", {"aws_secret_access_key", "secret_access_key"}},
    {"aws_region", {"aws_region", "region"}},
    {"aws_default_region", {"aws_default_region", "default_region"}},
    {"aws_bucket", {"aws_bucket", "aws_bucket_name", "bucket_name", "bucket"}},
    {"aws_endpoint", {"aws_endpoint", "aws_endpoint_url", "endpoint", "endpoint_url"}},
    {"aws_endpoint_url_s3", {"aws_endpoint_url_s3"}},
    {"aws_session_token", {"aws_session_token", "aws_token", "session_token", "token"}},
    {"aws_imdsv1_fallback", {"aws_imdsv1_fallback", "imdsv1_fallback"}},
    {"aws_virtual_hosted_style_request", {"aws_virtual_hosted_style_request", "virtual_hosted_style_request"}},
    {"aws_unsigned_payload", {"aws_unsigned_payload", "unsigned_payload"}},
    {"aws_checksum_algorithm", {"aws_checksum_algorithm", "checksum_algorithm"}},
    {"aws_metadata_endpoint", {"aws_metadata_endpoint", "metadata_endpoint"}},
    {"aws_container_credentials_relative_uri", {"aws_container_credentials_relative_uri", "container_credentials_relative_uri"}},
    {"aws_container_credentials_full_uri", {"aws_container_credentials_full_uri", "container_credentials_full_uri"}},
    {"aws_container_authorization_token_file", {"aws_container_authorization_token_file", "container_authorization_token_file"}},
    {"aws_web_identity_token_file", {"aws_web_identity_token_file", "web_identity_token_file"}},
    {"aws_role_arn", {"aws_role_arn", "role_arn"}},
    {"aws_role_session_name", {"aws_role_session_name", "role_session_name"}},
    {"aws_endpoint_url_sts", {"aws_endpoint_url_sts", "endpoint_url_sts"}},
    {"aws_copy_if_not_exists", {"aws_copy_if_not_exists", "copy_if_not_exists"}},
    {"aws_conditional_put", {"aws_conditional_put", "conditional_put"}},
    {"aws_skip_signature", {"aws_skip_signature", "skip_signature"}},
    {"aws_disable_tagging", {"aws_disable_tagging", "disable_tagging"}},
    {"aws_s3_express", {"aws_s3_express", "s3_express"}},
    {"aws_request_payer", {"aws_request_payer", "request_payer"}},
    {"aws_server_side_encryption", {"aws_server_side_encryption", "server_side_encryption"}},
    {"aws_sse_kms_key_id", {"aws_sse_kms_key_id", "sse_kms_key_id"}},
    {"aws_sse_bucket_key_enabled", {"aws_sse_bucket_key_enabled", "sse_bucket_key_enabled"}},
    {"aws_sse_customer_key_base64", {"aws_sse_customer_key_base64", "sse_customer_key_base64"}},
}};

}  // namespace

// Takes the options by value so that their values can be moved out. Keys are visited in sorted
// order and a later one overwrites an earlier one for the same setting: with "aws_region" = "a"
// and "s3.region" = "b", aws_region ends as "b".
Settings map_options_into_amazon_s3_config_keys(Options options) {
  Settings settings;
  for (auto& [key, value] : options) {
    if (auto setting = spelled_setting(SETTINGS, key, "aws_")) {
      settings.insert_or_assign(std::string(*setting), std::move(value));
    } else if (key == "s3.access-key-id") {
      settings.insert_or_assign("aws_access_key_id", std::move(value));
    } else if (key == "s3.secret-access-key") {
      settings.insert_or_assign("aws_secret_access_key", std::move(value));
    } else if (key == "s3.region") {
      settings.insert_or_assign("aws_region", std::move(value));
    } else if (key == "s3.endpoint") {
      if (value.size() >= 7 && value.starts_with("http://")) settings.insert_or_assign("allow_http", "true");
      settings.insert_or_assign("aws_endpoint", std::move(value));
    } else if (key == "s3.session-token") {
      settings.insert_or_assign("aws_session_token", std::move(value));
    } else if (key == "s3.allow-anonymous") {
      settings.insert_or_assign("aws_skip_signature", std::move(value));
    }
    // Any other key is not the S3 store's: dropped without a word.
  }
  return settings;
}

// Also used by config_from_settings, so the endpoint that is checked and the one the store
// connects to are chosen by the same rule. The result is null when neither setting is there.
const std::string* endpoint_setting(const Settings& settings) {
  if (const std::string* endpoint = setting_value(settings, "aws_endpoint_url_s3")) return endpoint;
  return setting_value(settings, "aws_endpoint");
}

// A region or an endpoint already tells where the bucket is reached, so the global host needs no
// check and the call succeeds at once.
std::expected<void, ObjectStoreError> check_pre_detect_egress(const Settings& settings, std::string_view global_host) {
  if (settings.contains("aws_region") || endpoint_setting(settings)) return {};
  return check_store_host(global_host);
}

// The endpoint takes precedence over the region, as it does in build_s3_store. For the region
// "eu-west-1" the host checked is "s3.eu-west-1.amazonaws.com", the same form that build_s3_store
// uses as its base.
std::expected<void, ObjectStoreError> check_egress(const Settings& settings) {
  if (const std::string* endpoint = endpoint_setting(settings)) {
    auto host = host_of_endpoint(*endpoint);
    // An endpoint whose host cannot be read is an error, so it does not get past the check
    // unexamined.
    if (!host) return std::unexpected(host.error());
    return check_store_host(*host);
  }
  if (auto region = settings.find("aws_region"); region != settings.end())
    return check_store_host("s3." + region->second + "." + std::string(S3_DOMAIN));
  return {};
}

}  // namespace ovra::storage::s3
