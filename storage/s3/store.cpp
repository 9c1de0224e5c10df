#include "storage/s3/store.hpp"

#include "storage/s3/credentials.hpp"
#include "storage/http/store_requests.hpp"
#include "common/text/base64.hpp"
#include "storage/object_store/paged_list.hpp"
#include "common/text/unicode.hpp"

#include <expat.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <format>

namespace ovra::storage::s3 {

using ovra::text::base64_decode;
using ovra::text::base64_encode;

namespace {

// The service's own words for a failure: its error code and message when the body carries them.
std::string service_error(std::string_view body) { return xml_error_words(body); }

// The protocol asks for the MD5 of a customer's key, an integrity check and no security function;
// the FIPS provider has no MD5, so it comes from the process's default context.
std::optional<std::string> md5_base64(std::string_view bytes) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr), &EVP_MD_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!md || EVP_Digest(bytes.data(), bytes.size(), out, &size, md.get(), nullptr) != 1) return std::nullopt;
  return base64_encode(std::string_view(reinterpret_cast<const char*>(out), size));
}

ObjectStoreError s3_error(std::string_view text) { return ObjectStoreError::generic("S3", text); }

// One page of a listing as expat reports it.
struct PageParser {
  std::vector<ListItem> items;
  std::string text;
  std::string key, modified, etag, size;
  bool truncated = false;
  std::string next_token;
  int depth = 0;
  bool in_contents = false;

  static void start(void* self, const XML_Char* name, const XML_Char**) {
    auto& p = *static_cast<PageParser*>(self);
    ++p.depth;
    p.text.clear();
    if (p.depth == 2 && std::string_view(name) == "Contents") {
      p.in_contents = true;
      p.key.clear(), p.modified.clear(), p.etag.clear(), p.size.clear();
    }
  }
  static void end(void* self, const XML_Char* name) {
    auto& p = *static_cast<PageParser*>(self);
    std::string_view n(name);
    if (p.in_contents && p.depth == 3) {
      if (n == "Key") p.key = percent_decode(p.text, true);
      else if (n == "LastModified") p.modified = p.text;
      else if (n == "ETag") p.etag = p.text;
      else if (n == "Size") p.size = p.text;
    } else if (p.depth == 2 && n == "Contents") {
      p.in_contents = false;
      p.finish_object();
    } else if (p.depth == 2 && n == "IsTruncated") {
      p.truncated = p.text == "true";
    } else if (p.depth == 2 && n == "NextContinuationToken") {
      p.next_token = p.text;
    }
    p.text.clear();
    --p.depth;
  }
  static void chars(void* self, const XML_Char* s, int len) { static_cast<PageParser*>(self)->text.append(s, static_cast<std::size_t>(len)); }

  void finish_object() { items.push_back(listing_item(key, listing_time(modified), size, etag)); }
};

class S3Store final : public ObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  S3Store(S3Config config, std::shared_ptr<StoreHttp> http, Endpoint base)
      : config_(std::move(config)), http_(std::move(http)), base_(std::move(base)) {}

  std::expected<std::string, ObjectStoreError> get(const Path& location) override { return read(location, nullptr); }
  std::expected<std::string, ObjectStoreError> get_within(const Path& location, ReadBudget& budget) override {
    return read(location, &budget);
  }

  std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) override {
    auto response = store_answer(
        *http_, "PUT", send(http::Method::Put, "PUT", object_path(location), {}, bytes, config_.write_headers), service_error);
    if (!response) return std::unexpected(response.error());
    return {};
  }

  std::expected<void, ObjectStoreError> remove(const Path& location) override {
    auto response = object_answer(*http_, "DELETE", location,
                                  send(http::Method::Delete, "DELETE", object_path(location), {}, {}), service_error);
    if (!response) return std::unexpected(response.error());
    return {};
  }

  std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) override {
    return paged_listing(shared_from_this(), prefix,
                         http_->error(std::format("Error listing bucket {}: the service gave the same page token twice", config_.bucket)));
  }

  std::string display() const override { return std::format("AmazonS3({})", config_.bucket); }

  // One page of the listing: its objects, and the token of the next page when there is one.
  std::expected<std::optional<std::string>, ObjectStoreError> list_page(const std::optional<std::string>& prefix,
                                                                        const std::optional<std::string>& token,
                                                                        std::deque<ListItem>& out) {
    Fields query = {{"list-type", "2"}, {"encoding-type", "url"}};
    if (prefix) query.emplace_back("prefix", *prefix);
    if (token) query.emplace_back("continuation-token", *token);
    auto request = prepare(http::Method::Get, "GET", bucket_path(), query, {}, {});
    if (!request) return std::unexpected(request.error());
    PageParser page;
    auto read = read_xml_listing(*http_, std::move(*request), {&page, &PageParser::start, &PageParser::end, &PageParser::chars},
                                 service_error, "bucket " + config_.bucket);
    if (!read) return std::unexpected(read.error());
    for (auto& item : page.items) out.push_back(std::move(item));
    if (page.truncated && !page.next_token.empty()) return std::optional<std::string>(page.next_token);
    return std::optional<std::string>();
  }

 private:
  std::string bucket_path() const {
    std::string base = base_.path;
    while (base.ends_with('/')) base.pop_back();
    return config_.virtual_hosted ? base + "/" : base + "/" + uri_encode(config_.bucket, false) + "/";
  }
  std::string object_path(const Path& location) const { return bucket_path() + uri_encode(location.as_string(), true); }
  std::string authority() const { return config_.virtual_hosted ? config_.bucket + "." + base_.authority : base_.authority; }

  std::expected<std::string, ObjectStoreError> read(const Path& location, ReadBudget* budget) {
    auto response = object_answer(*http_, "GET", location,
                                  send(http::Method::Get, "GET", object_path(location), {}, {}, config_.read_headers, budget),
                                  service_error);
    if (!response) return std::unexpected(response.error());
    return std::move(response->body);
  }

  // A PUT's body is only referred to: it stays the caller's until the response is in.
  std::expected<http::RequestBuilder, ObjectStoreError> prepare(http::Method method, std::string_view verb, const std::string& path,
                                                                const Fields& query, std::string_view body, const Fields& extra) {
    std::string url = base_.scheme + "://" + authority() + path;
    if (!query.empty()) url += "?" + canonical_query(query);
    auto request = http_->request(method, url);
    if (!request) return std::unexpected(request.error());
    Fields headers = config_.request_headers;
    headers.insert(headers.end(), extra.begin(), extra.end());
    // The body's SHA-256 is taken once, for the checksum header and the signature both.
    std::optional<std::string> digest;
    auto body_digest = [&]() -> const std::string& {
      if (!digest) digest = sha256_digest(body);
      return *digest;
    };
    if (method == http::Method::Put && config_.checksum_sha256) headers.emplace_back("x-amz-checksum-sha256", base64_encode(body_digest()));
    for (const auto& [name, value] : headers) request->header(name, value);
    const auto now = config_.clock ? config_.clock() : std::chrono::system_clock::now();
    auto credentials = credentials_at(now);
    if (!credentials) return std::unexpected(credentials.error());
    if (*credentials) {
      SignInput input{std::string(verb), authority(), path, query, std::move(headers), {}, now, config_.region};
      input.payload_hash = config_.unsigned_payload ? std::string(UNSIGNED_PAYLOAD) : lower_hex(body_digest());
      for (auto& [name, value] : sign(input, **credentials, cache_)) request->header(std::move(name), std::move(value));
    }
    if (method == http::Method::Put) request->body_view(body);
    return request;
  }

  std::expected<http::Response, ObjectStoreError> send(http::Method method, std::string_view verb, const std::string& path,
                                                       const Fields& query, std::string_view body, const Fields& extra = {},
                                                       ReadBudget* budget = nullptr) {
    auto request = prepare(method, verb, path, query, body, extra);
    if (!request) return std::unexpected(request.error());
    if (budget) request->charge_body([budget](std::size_t bytes) { return budget->charge(bytes); });
    return http_->send(std::move(*request), verb);
  }

  // The credentials to sign with at `now`: host credentials are fetched again once they come within
  // five minutes of their expiry (a store may outlive them, as a long listing does); until they
  // have expired, a failed fetch leaves the old ones in use.
  std::expected<std::optional<Credentials>, ObjectStoreError> credentials_at(std::chrono::system_clock::time_point now) {
    std::lock_guard lock(credentials_mutex_);
    if (refresh_ && expires_ && now + std::chrono::minutes(5) >= *expires_) {
      auto fresh = refresh_();
      if (fresh) {
        config_.credentials = std::move(fresh->credentials);
        expires_ = fresh->expires;
      } else if (now >= *expires_) {
        return std::unexpected(fresh.error());
      }
    }
    return config_.credentials;
  }

 public:
  void refresh_with(std::function<std::expected<HostCredentials, ObjectStoreError>()> refresh,
                    std::optional<std::chrono::system_clock::time_point> expires) {
    refresh_ = std::move(refresh);
    expires_ = expires;
  }

 private:
  S3Config config_;
  std::shared_ptr<StoreHttp> http_;
  std::mutex credentials_mutex_;
  std::function<std::expected<HostCredentials, ObjectStoreError>()> refresh_;
  std::optional<std::chrono::system_clock::time_point> expires_;
  Endpoint base_;
  SigningKeyCache cache_;
};

}  // namespace

std::optional<Endpoint> split_endpoint(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Endpoint out;
  out.scheme = text::ascii_lower(url.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  out.authority = text::ascii_lower(authority);
  if (out.authority.empty()) return std::nullopt;
  const std::string_view default_port = out.scheme == "http" ? ":80" : ":443";
  if (out.authority.ends_with(default_port) && out.authority.back() != ']')
    out.authority.resize(out.authority.size() - default_port.size());
  if (slash != std::string_view::npos && rest[slash] == '/') {
    std::string_view path = rest.substr(slash);
    out.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return out;
}

bool is_host_identity_key(std::string_view setting) {
  return setting == "aws_metadata_endpoint" || setting == "aws_imdsv1_fallback" || setting == "aws_container_credentials_relative_uri" ||
         setting == "aws_container_credentials_full_uri" || setting == "aws_container_authorization_token_file" ||
         setting == "aws_web_identity_token_file" || setting == "aws_role_arn" || setting == "aws_role_session_name" ||
         setting == "aws_endpoint_url_sts";
}

std::expected<S3Config, ObjectStoreError> config_from_settings(const std::string& bucket, const Settings& settings,
                                                               const std::function<bool(std::string_view)>& honoured) {
  S3Config config;
  config.bucket = bucket;
  config.settings = settings;
  if (auto* region = setting_value(settings, "aws_region")) config.region = *region;
  else if (auto* fallback = setting_value(settings, "aws_default_region")) config.region = *fallback;
  if (auto* endpoint = endpoint_setting(settings)) config.endpoint = *endpoint;
  auto http = read_http_options("S3", settings);
  if (!http) return std::unexpected(http.error());
  config.http = std::move(*http);
  config.virtual_hosted = setting_is_true(settings, "aws_virtual_hosted_style_request");
  config.unsigned_payload = setting_is_true(settings, "aws_unsigned_payload");
  if (setting_is_true(settings, "aws_request_payer")) config.request_headers.emplace_back("x-amz-request-payer", "requester");
  if (auto* algorithm = setting_value(settings, "aws_checksum_algorithm")) {
    if (text::ascii_lower(*algorithm) != "sha256") return std::unexpected(s3_error(std::format("checksum_algorithm \"{}\" is not supported: use SHA256", *algorithm)));
    config.checksum_sha256 = true;
  }
  if (auto* encryption = setting_value(settings, "aws_server_side_encryption")) {
    if (*encryption == "AES256") {
      config.write_headers.emplace_back("x-amz-server-side-encryption", "AES256");
    } else if (*encryption == "aws:kms" || *encryption == "aws:kms:dsse") {
      config.write_headers.emplace_back("x-amz-server-side-encryption", *encryption);
      if (auto* key = setting_value(settings, "aws_sse_kms_key_id")) config.write_headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", *key);
      if (setting_value(settings, "aws_sse_bucket_key_enabled"))
        config.write_headers.emplace_back("x-amz-server-side-encryption-bucket-key-enabled",
                                          setting_is_true(settings, "aws_sse_bucket_key_enabled") ? "true" : "false");
    } else if (*encryption == "sse-c") {
      const std::string* key = setting_value(settings, "aws_sse_customer_key_base64");
      if (!key) return std::unexpected(s3_error("server_side_encryption sse-c needs sse_customer_key_base64"));
      auto raw = base64_decode(*key);
      if (!raw || raw->size() != 32) return std::unexpected(s3_error("sse_customer_key_base64 is not the Base64 text of a 256-bit key"));
      auto digest = md5_base64(*raw);
      if (!digest) return std::unexpected(s3_error("MD5 is not available for the customer's key"));
      config.read_headers = {{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
                             {"x-amz-server-side-encryption-customer-key", *key},
                             {"x-amz-server-side-encryption-customer-key-md5", *digest}};
      config.write_headers = config.read_headers;
    } else {
      return std::unexpected(s3_error(std::format("server_side_encryption \"{}\" is not one of AES256, aws:kms, aws:kms:dsse, sse-c", *encryption)));
    }
  }

  for (const auto& [setting, _] : settings)
    if (is_host_identity_key(setting) && !honoured(setting))
      return std::unexpected(s3_error(std::format("option '{}' is only honoured on a storage location owned by a superuser", setting)));

  if (setting_is_true(settings, "aws_skip_signature")) return config;
  const std::string* key_id = setting_value(settings, "aws_access_key_id");
  const std::string* secret = setting_value(settings, "aws_secret_access_key");
  if (key_id && secret) {
    config.credentials = Credentials{*key_id, *secret, std::nullopt};
    if (auto* token = setting_value(settings, "aws_session_token")) config.credentials->token = *token;
    return config;
  }
  if (!honoured("instance credentials"))
    return std::unexpected(s3_error("no credentials: set s3.access-key-id and s3.secret-access-key, or s3.allow-anonymous"));
  config.host_credentials = true;
  return config;
}

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_s3_store(S3Config config) {
  Endpoint base;
  if (config.endpoint) {
    auto split = split_endpoint(*config.endpoint);
    if (!split) return std::unexpected(s3_error(std::format("invalid endpoint \"{}\"", *config.endpoint)));
    base = std::move(*split);
    if (base.scheme == "http" && !config.http.allow_http)
      return std::unexpected(s3_error(std::format("endpoint \"{}\" uses http, which is only spoken with allow_http", *config.endpoint)));
  } else {
    base = Endpoint{"https", std::format("s3.{}.{}", config.region, S3_DOMAIN), ""};
    config.virtual_hosted = true;
  }
  auto http = StoreHttp::open("S3", config.http, config.snapshot);
  if (!http) return std::unexpected(http.error());
  std::optional<HostCredentials> host;
  if (config.host_credentials && !config.credentials) {
    auto fetched = fetch_host_credentials(config.settings, config.region, config.http, config.snapshot, true);
    if (!fetched) return std::unexpected(fetched.error());
    config.credentials = fetched->credentials;
    host = std::move(*fetched);
  }
  auto store = std::make_shared<S3Store>(config, std::move(*http), std::move(base));
  if (host && host->expires) {
    // Later fetches may run on any thread, so they check the hosts against the build's snapshot only.
    store->refresh_with([settings = config.settings, region = config.region, options = config.http, snapshot = config.snapshot] {
      return fetch_host_credentials(settings, region, options, snapshot, false);
    }, host->expires);
  }
  return store;
}

std::expected<std::string, ObjectStoreError> detect_region(const std::string& bucket, std::string_view global_host,
                                                           std::shared_ptr<const egress::ActiveAllowlist> snapshot) {
  std::string_view host_only = global_host.substr(0, global_host.rfind(':') == std::string_view::npos ? global_host.size() : global_host.rfind(':'));
  const std::string bucket_host = bucket + "." + std::string(host_only);
  if (auto allowed = check_store_host(bucket_host); !allowed) return std::unexpected(allowed.error());
  // The client's defaults, not the location's settings; the proxy the probe would take is a host
  // it reaches, checked like the bucket's.
  auto http = StoreHttp::open("S3", HttpOptions{}, std::move(snapshot));
  if (!http) return std::unexpected(http.error());
  const std::string url = "https://" + bucket + "." + std::string(global_host) + "/";
  if (std::string proxy = (*http)->proxy_for(url); !proxy.empty()) {
    auto host = egress::url_host(proxy);
    if (host && *host)
      if (auto allowed = check_store_host((*host)->text); !allowed) return std::unexpected(allowed.error());
  }
  auto request = (*http)->request(http::Method::Head, url);
  if (!request) return std::unexpected(s3_error(std::format("Failed to resolve region for bucket '{}'", bucket)));
  auto response = (*http)->send(std::move(*request), "HEAD");
  if (!response) return std::unexpected(s3_error(std::format("Failed to resolve region for bucket '{}'", bucket)));
  if (response->status == 404) return std::unexpected(s3_error(std::format("Bucket '{}' not found", bucket)));
  const std::string* region = response->headers.get("x-amz-bucket-region");
  bool visible = region && !region->empty();
  if (region)
    for (unsigned char c : *region) visible = visible && c > 0x20 && c < 0x7f;
  if (!visible) return std::unexpected(s3_error(std::format("Failed to parse the region for bucket '{}'", bucket)));
  return *region;
}

}  // namespace ovra::storage::s3
