/*
 * Implements the S3 object store and the steps that lead to it: reading the settings into an
 * S3Config, building the store from that and finding a bucket's region. config_from_settings makes
 * no request; build_s3_store opens the HTTP client and, where the config asks for it, fetches the
 * host's credentials. Inside the store both listing and object requests go through prepare, which
 * sets the headers, obtains current credentials and signs. The credentials are the part of the
 * configuration that changes later, and a mutex guards them.
 */
#include "storage/s3/store.hpp"

#include "storage/s3/credentials.hpp"
#include "storage/http/object_requests.hpp"
#include "storage/http/store_requests.hpp"
#include "storage/http/xml_page.hpp"
#include "runtime/crypto/digest.hpp"
#include "common/text/base64.hpp"
#include "storage/object_store/paged_list.hpp"
#include "common/text/unicode.hpp"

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
  // No MD5 or a failed digest gives none, which config_from_settings reports as an error. A digest
  // is 16 bytes long, so its Base64 text has 24 characters.
  if (!md || EVP_Digest(bytes.data(), bytes.size(), out, &size, md.get(), nullptr) != 1) return std::nullopt;
  return base64_encode(std::string_view(reinterpret_cast<const char*>(out), size));
}

ObjectStoreError s3_error(std::string_view text) { return ObjectStoreError::generic("S3", text); }

// ListObjectsV2: each object a Contents element with its Key (URL-encoded, as asked), LastModified,
// ETag and Size; the next token only while IsTruncated says so.
constexpr XmlPageShape LISTING_PAGE = {
    .item = {2, "Contents"}, .key = {3, "Key"}, .modified = {3, "LastModified"}, .etag = {3, "ETag"}, .size = {3, "Size"},
    .key_encoding = XmlPageShape::KeyEncoding::FormUrl, .time = &listing_time, .next = {2, "NextContinuationToken"},
    .truncated = XmlPageShape::Element{2, "IsTruncated"}};

// The base class calls object_request and list_page when it needs a request or a page. After
// construction only the credentials within config_ are written, by credentials_at under its mutex;
// the other fields are read without a lock.
class S3Store final : public HttpObjectStore {
 public:
  // The base class is initialised before the members, so it can still read config.bucket before
  // config_ takes the contents of config.
  S3Store(S3Config config, std::shared_ptr<StoreHttp> http, Endpoint base)
      : HttpObjectStore(std::move(http), service_error, runtime::http::Method::Put, {"bucket " + config.bucket, "token"}),
        config_(std::move(config)), base_(std::move(base)) {}

  std::string display() const override { return std::format("AmazonS3({})", config_.bucket); }

 private:
  std::expected<std::optional<std::string>, ObjectStoreError> list_page(const std::optional<std::string>& prefix,
                                                                        const std::optional<std::string>& token,
                                                                        std::deque<ListItem>& out) override {
    // encoding-type=url and the FormUrl key decoding in LISTING_PAGE belong together. Dropping one
    // of them would leave keys encoded, or decode keys that never were.
    const Fields query = listing_query({{"list-type", "2"}, {"encoding-type", "url"}}, prefix, "continuation-token", token);
    // A listing passes no extra headers, so a customer's encryption key goes out with object
    // requests only. Its body is empty, and a signed listing without unsigned payload therefore
    // carries the hash of empty input.
    auto request = prepare(runtime::http::Method::Get, "GET", bucket_path(), query, {}, {});
    if (!request) return std::unexpected(request.error());
    return read_xml_page(*http_, std::move(*request), LISTING_PAGE, service_words_, "bucket " + config_.bucket, out);
  }

  // The result ends in a slash, so that a key can follow directly. With the base path "/s3/" and
  // the bucket "data" it is "/s3/data/", or "/s3/" when the bucket is part of the host name.
  std::string bucket_path() const {
    std::string base = base_.path;
    while (base.ends_with('/')) base.pop_back();
    return config_.virtual_hosted ? base + "/" : base + "/" + uri_encode(config_.bucket, false) + "/";
  }
  std::string object_path(const Path& location) const { return bucket_path() + uri_encode(location.as_string(), true); }
  // Used for both the URL and the signed host header, which have to agree.
  std::string authority() const { return config_.virtual_hosted ? config_.bucket + "." + base_.authority : base_.authority; }

  // A PUT takes the write headers and a GET the read headers. Any other method, such as DELETE,
  // gets only the headers common to all requests.
  std::expected<runtime::http::RequestBuilder, ObjectStoreError> object_request(runtime::http::Method method, const Path& location,
                                                                               std::string_view body) override {
    static const Fields none;
    const Fields& extra = method == runtime::http::Method::Put ? config_.write_headers
                          : method == runtime::http::Method::Get ? config_.read_headers
                                                                 : none;
    return prepare(method, method_verb(method), object_path(location), {}, body, extra);
  }

  // A PUT's body is only referred to: it stays the caller's until the response is in.
  std::expected<runtime::http::RequestBuilder, ObjectStoreError> prepare(runtime::http::Method method, std::string_view verb, const std::string& path,
                                                                const Fields& query, std::string_view body, const Fields& extra) {
    // The path arrives encoded and goes unchanged into both the URL and the signature. The query
    // is written by canonical_query here and again in sign(), so both show the same order and
    // encoding.
    std::string url = base_.scheme + "://" + authority() + path;
    if (!query.empty()) url += "?" + canonical_query(query);
    auto request = http_->request(method, url);
    if (!request) return std::unexpected(request.error());
    Fields headers = config_.request_headers;
    headers.insert(headers.end(), extra.begin(), extra.end());
    // The body's SHA-256 is taken once, for the checksum header and the signature both.
    std::optional<std::string> digest;
    // Computed on first use, so a large body is not hashed at all when the payload is unsigned and
    // no checksum is asked for.
    auto body_digest = [&]() -> const std::string& {
      if (!digest) digest = runtime::crypto_lib::sha256_digest(body);
      return *digest;
    };
    // Joins the list before the list is set on the request and handed to sign(), so the checksum
    // is covered by the signature as well.
    if (method == runtime::http::Method::Put && config_.checksum_sha256) headers.emplace_back("x-amz-checksum-sha256", base64_encode(body_digest()));
    for (const auto& [name, value] : headers) request->header(name, value);
    // One reading of the clock serves both the expiry test and the signature's time stamp. A clock
    // in the config replaces the system's.
    const auto now = config_.clock ? config_.clock() : std::chrono::system_clock::now();
    auto credentials = credentials_at(now);
    if (!credentials) return std::unexpected(credentials.error());
    // Without credentials, as with aws_skip_signature, the request goes out with neither a
    // signature nor the x-amz-date header.
    if (*credentials) {
      SignInput input{std::string(verb), authority(), path, query, std::move(headers), {}, now, config_.region};
      input.payload_hash = config_.unsigned_payload ? std::string(UNSIGNED_PAYLOAD) : runtime::crypto_lib::lower_hex(body_digest());
      for (auto& [name, value] : sign(input, **credentials, cache_)) request->header(std::move(name), std::move(value));
    }
    if (method == runtime::http::Method::Put) request->body_view(body);
    return request;
  }

  // The credentials to sign with at `now`: host credentials are fetched again once they come within
  // five minutes of their expiry (a store may outlive them, as a long listing does); until they
  // have expired, a failed fetch leaves the old ones in use.
  std::expected<std::optional<Credentials>, ObjectStoreError> credentials_at(std::chrono::system_clock::time_point now) {
    // Held during the fetch too. Other threads that need credentials wait for it and then find the
    // new expiry, so they do not all fetch at once.
    std::lock_guard lock(credentials_mutex_);
    // With an expiry of 12:00, a request at 11:54 uses what is there and one at 11:56 fetches. If
    // that fetch fails the old credentials still serve, whereas a failure at 12:00 or later is
    // returned as an error.
    if (refresh_ && expires_ && now + std::chrono::minutes(5) >= *expires_) {
      auto fresh = refresh_();
      if (fresh) {
        config_.credentials = std::move(fresh->credentials);
        // The new answer may carry no expiry; the test above then stays false and no further fetch
        // is made.
        expires_ = fresh->expires;
      } else if (now >= *expires_) {
        return std::unexpected(fresh.error());
      }
    }
    // Returned by value while the lock is held, so a refresh on another thread cannot change the
    // credentials a request is being signed with.
    return config_.credentials;
  }

 public:
  // Writes both fields without taking the mutex, so it has to be called before the store is shared
  // with other threads. build_s3_store does so right after construction.
  void refresh_with(std::function<std::expected<HostCredentials, ObjectStoreError>()> refresh,
                    std::optional<std::chrono::system_clock::time_point> expires) {
    refresh_ = std::move(refresh);
    expires_ = expires;
  }

 private:
  S3Config config_;
  std::mutex credentials_mutex_;
  std::function<std::expected<HostCredentials, ObjectStoreError>()> refresh_;
  std::optional<std::chrono::system_clock::time_point> expires_;
  Endpoint base_;
  SigningKeyCache cache_;
};

}  // namespace

// Names the settings that steer how the host's own identity is used: which endpoints are asked,
// which token files are read and which role is assumed. A new setting of that kind in
// fetch_host_credentials has to be added here, or config_from_settings accepts it without asking
// honoured.
bool is_host_identity_key(std::string_view setting) {
  return setting == "aws_metadata_endpoint" || setting == "aws_imdsv1_fallback" || setting == "aws_container_credentials_relative_uri" ||
         setting == "aws_container_credentials_full_uri" || setting == "aws_container_authorization_token_file" ||
         setting == "aws_web_identity_token_file" || setting == "aws_role_arn" || setting == "aws_role_session_name" ||
         setting == "aws_endpoint_url_sts";
}

// Checks and translates the settings without contacting any host. honoured decides two things:
// whether a host identity setting may be used, asked with the setting's name, and whether the
// host's credentials may be used at all.
std::expected<S3Config, ObjectStoreError> config_from_settings(const std::string& bucket, const Settings& settings,
                                                               const std::function<bool(std::string_view)>& honoured) {
  S3Config config;
  config.bucket = bucket;
  config.settings = settings;
  // aws_region wins over aws_default_region. With neither, the region keeps the value S3Config
  // starts with.
  if (auto* region = setting_value(settings, "aws_region")) config.region = *region;
  else if (auto* fallback = setting_value(settings, "aws_default_region")) config.region = *fallback;
  if (auto* endpoint = endpoint_setting(settings)) config.endpoint = *endpoint;
  auto http = read_http_options("S3", settings);
  if (!http) return std::unexpected(http.error());
  config.http = std::move(*http);
  config.virtual_hosted = setting_is_true(settings, "aws_virtual_hosted_style_request");
  config.unsigned_payload = setting_is_true(settings, "aws_unsigned_payload");
  // request_headers go with every request, listings included, whereas write_headers go only with a
  // PUT.
  if (setting_is_true(settings, "aws_request_payer")) config.request_headers.emplace_back("x-amz-request-payer", "requester");
  if (auto* algorithm = setting_value(settings, "aws_checksum_algorithm")) {
    // The name is compared without regard to case. Another algorithm is refused, so the caller
    // does not believe a checksum is sent when none is.
    if (text::ascii_lower(*algorithm) != "sha256") return std::unexpected(s3_error(std::format("checksum_algorithm \"{}\" is not supported: use SHA256", *algorithm)));
    config.checksum_sha256 = true;
  }
  if (auto* encryption = setting_value(settings, "aws_server_side_encryption")) {
    if (*encryption == "AES256") {
      config.write_headers.emplace_back("x-amz-server-side-encryption", "AES256");
    } else if (*encryption == "aws:kms" || *encryption == "aws:kms:dsse") {
      config.write_headers.emplace_back("x-amz-server-side-encryption", *encryption);
      if (auto* key = setting_value(settings, "aws_sse_kms_key_id")) config.write_headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", *key);
      // Sent only when the setting is present, because an explicit "false" differs from no header:
      // without the header the bucket's own default applies.
      if (setting_value(settings, "aws_sse_bucket_key_enabled"))
        config.write_headers.emplace_back("x-amz-server-side-encryption-bucket-key-enabled",
                                          setting_is_true(settings, "aws_sse_bucket_key_enabled") ? "true" : "false");
    } else if (*encryption == "sse-c") {
      const std::string* key = setting_value(settings, "aws_sse_customer_key_base64");
      if (!key) return std::unexpected(s3_error("server_side_encryption sse-c needs sse_customer_key_base64"));
      // The key is decoded only to check its length of 32 bytes and to take the MD5 of the raw
      // bytes. The header carries the Base64 text as it was given.
      auto raw = base64_decode(*key);
      if (!raw || raw->size() != 32) return std::unexpected(s3_error("sse_customer_key_base64 is not the Base64 text of a 256-bit key"));
      auto digest = md5_base64(*raw);
      if (!digest) return std::unexpected(s3_error("MD5 is not available for the customer's key"));
      config.read_headers = {{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
                             {"x-amz-server-side-encryption-customer-key", *key},
                             {"x-amz-server-side-encryption-customer-key-md5", *digest}};
      // With a customer's key the service cannot decrypt an object unless the key comes with the
      // request, so reads and writes carry the same three headers. The other modes need theirs
      // only for the write.
      config.write_headers = config.read_headers;
    } else {
      return std::unexpected(s3_error(std::format("server_side_encryption \"{}\" is not one of AES256, aws:kms, aws:kms:dsse, sse-c", *encryption)));
    }
  }

  // This stands before the returns below, so a host identity setting that is not honoured is
  // refused even if static keys or anonymous access would have left it unused.
  for (const auto& [setting, _] : settings)
    if (is_host_identity_key(setting) && !honoured(setting))
      return std::unexpected(s3_error(std::format("option '{}' is only honoured on a storage location owned by a superuser", setting)));

  // Takes precedence over any keys in the settings. The config then holds no credentials, and
  // prepare sends its requests unsigned.
  if (setting_is_true(settings, "aws_skip_signature")) return config;
  const std::string* key_id = setting_value(settings, "aws_access_key_id");
  const std::string* secret = setting_value(settings, "aws_secret_access_key");
  if (key_id && secret) {
    config.credentials = Credentials{*key_id, *secret, std::nullopt};
    if (auto* token = setting_value(settings, "aws_session_token")) config.credentials->token = *token;
    return config;
  }
  // This text is not the name of a setting but a fixed question to the callback, so both sides
  // have to use the same words.
  if (!honoured("instance credentials"))
    return std::unexpected(s3_error("no credentials: set s3.access-key-id and s3.secret-access-key, or s3.allow-anonymous"));
  // Only a mark: the fetch itself is left to build_s3_store.
  config.host_credentials = true;
  return config;
}

// Builds the store in a fixed order: the endpoint, the HTTP client, the first credentials and then
// the store with its refresh. A failure at any step returns an error and leaves no half-built
// store.
std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_s3_store(S3Config config) {
  Endpoint base;
  if (config.endpoint) {
    auto split = split_endpoint(*config.endpoint);
    if (!split) return std::unexpected(s3_error(std::format("invalid endpoint \"{}\"", *config.endpoint)));
    base = std::move(*split);
    if (base.scheme == "http" && !config.http.allow_http)
      return std::unexpected(s3_error(std::format("endpoint \"{}\" uses http, which is only spoken with allow_http", *config.endpoint)));
  } else {
    // Without an endpoint the bucket is put in the host name, whatever the setting says. The
    // region "eu-west-1" and the bucket "data" lead to data.s3.eu-west-1.amazonaws.com.
    base = Endpoint{"https", std::format("s3.{}.{}", config.region, S3_DOMAIN), ""};
    config.virtual_hosted = true;
  }
  auto http = StoreHttp::open("S3", config.http, config.snapshot);
  if (!http) return std::unexpected(http.error());
  std::optional<HostCredentials> host;
  // The first fetch happens here, so missing credentials show up when the store is built and not
  // at its first request. It asks for the live check, which ties this function to the backend
  // thread.
  if (config.host_credentials && !config.credentials) {
    auto fetched = fetch_host_credentials(config.settings, config.region, config.http, config.snapshot, true);
    if (!fetched) return std::unexpected(fetched.error());
    config.credentials = fetched->credentials;
    host = std::move(*fetched);
  }
  // The config is copied and not moved, because the refresh function below still takes its values
  // from it.
  auto store = std::make_shared<S3Store>(config, std::move(*http), std::move(base));
  if (host && host->expires) {
    // Later fetches may run on any thread, so they check the hosts against the build's snapshot only.
    store->refresh_with([settings = config.settings, region = config.region, options = config.http, snapshot = config.snapshot] {
      // The captures are copies, as config ends with this function. The store itself is not
      // captured: it owns this function, and a shared pointer back to it would keep it alive for
      // good.
      return fetch_host_credentials(settings, region, options, snapshot, false);
    }, host->expires);
  }
  return store;
}

// Finds the region by sending an unsigned HEAD to the bucket's name under the global host and
// reading a response header, so it works before any credentials are known.
std::expected<std::string, ObjectStoreError> detect_region(const std::string& bucket, std::string_view global_host,
                                                           std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot) {
  // The allow-list check takes a host without a port, so "s3.amazonaws.com:443" is cut to
  // "s3.amazonaws.com". The URL below keeps the port.
  std::string_view host_only = global_host.substr(0, global_host.rfind(':') == std::string_view::npos ? global_host.size() : global_host.rfind(':'));
  const std::string bucket_host = bucket + "." + std::string(host_only);
  if (auto allowed = check_store_host(bucket_host); !allowed) return std::unexpected(allowed.error());
  // The client's defaults, not the location's settings; the proxy the probe would take is a host
  // it reaches, checked like the bucket's.
  auto http = StoreHttp::open("S3", HttpOptions{}, std::move(snapshot));
  if (!http) return std::unexpected(http.error());
  const std::string url = "https://" + bucket + "." + std::string(global_host) + "/";
  if (std::string proxy = (*http)->proxy_for(url); !proxy.empty()) {
    auto host = runtime::egress::url_host(proxy);
    if (host && *host)
      if (auto allowed = check_store_host((*host)->text); !allowed) return std::unexpected(allowed.error());
  }
  auto request = (*http)->request(runtime::http::Method::Head, url);
  if (!request) return std::unexpected(s3_error(std::format("Failed to resolve region for bucket '{}'", bucket)));
  auto response = (*http)->send(std::move(*request), "HEAD");
  if (!response) return std::unexpected(s3_error(std::format("Failed to resolve region for bucket '{}'", bucket)));
  // Only 404 is singled out. Other statuses go on to the header, since S3 names the region in
  // redirects and in denied answers too.
  if (response->status == 404) return std::unexpected(s3_error(std::format("Bucket '{}' not found", bucket)));
  const std::string* region = response->headers.get("x-amz-bucket-region");
  // The region later becomes part of a host name and of the signature's scope, so it must be
  // non-empty and consist of visible ASCII, 0x21 to 0x7e. A value such as "eu west" is refused for
  // its space.
  bool visible = region && !region->empty();
  if (region)
    for (unsigned char c : *region) visible = visible && c > 0x20 && c < 0x7f;
  if (!visible) return std::unexpected(s3_error(std::format("Failed to parse the region for bucket '{}'", bucket)));
  return *region;
}

}  // namespace ovra::storage::s3
