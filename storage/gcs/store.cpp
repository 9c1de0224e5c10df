/*
 * Turns a location's URL and options into a bucket store over HTTP. `build_google_from_opts` maps
 * the options, checks hosts and has `config_from_settings` choose one credential;
 * `build_gcs_store` then opens the HTTP clients and constructs the store. From there the base
 * class drives it, calling `object_request` for single objects, while a listing calls `list_page`
 * for each page. Both build requests through `prepare`, which adds a token from the token source
 * that the constructor picked.
 */
#include "storage/gcs/store.hpp"

#include "storage/http/object_requests.hpp"
#include "storage/http/request_url.hpp"
#include "storage/http/store_http.hpp"
#include "storage/http/store_requests.hpp"
#include "storage/object_store/paged_list.hpp"
#include "storage/url/url.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <deque>
#include <format>
#include <utility>

namespace ovra::storage::gcs {

namespace {

ObjectStoreError gcs_error(std::string_view text) { return ObjectStoreError::generic("GCS", text); }

// Every byte but the unreserved ones percent-encoded: object names travel as one path segment or
// one query value, "/" included.
std::string encode(std::string_view text) { return uri_encode(text, false); }

// The service's own words: the message of its JSON error body, when it has one.
std::string service_error(std::string_view body) {
  // For `{"error":{"message":"Not Found"}}` the text comes from "Not Found"; a body of another
  // shape, such as an HTML page, gives the fixed text below.
  auto doc = json_answer(body);
  if (doc.is_object())
    if (auto e = doc.find("error"); e != doc.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return cut_service_words(m->get<std::string>());
  return "no error message";
}

// Must be owned by a `shared_ptr`, because the base class's listing calls `shared_from_this`.
class GcsStore final : public HttpObjectStore {
 public:
  // The base is initialised before `config_` takes over the configuration, so `config.bucket` is
  // still intact when the listing's name is built from it. Trailing slashes are then stripped from
  // the base URL, as every path appended to it begins with one.
  GcsStore(GcsStoreConfig config, std::shared_ptr<StoreHttp> http, std::shared_ptr<StoreHttp> token_http)
      : HttpObjectStore(std::move(http), service_error, runtime::http::Method::Post, {"bucket " + config.bucket, "token"}),
        config_(std::move(config)), token_http_(std::move(token_http)) {
    while (config_.base_url.ends_with('/')) config_.base_url.pop_back();
    // Captures `this`, which holds as long as the token source stays a private member and is not
    // handed out beyond the store's life.
    auto post = [this](const std::string& url, const std::string& body, bool metadata) { return token_request(url, body, metadata); };
    // Leaving `tokens_` null is what makes requests unsigned: `prepare` then adds no Authorization
    // header.
    if (config_.skip_signature) return;
    if (config_.bearer_token) tokens_ = TokenSource::fixed(*config_.bearer_token);
    else if (config_.service_account) tokens_ = service_account_source(*config_.service_account, post, config_.clock);
    else if (config_.metadata_server) tokens_ = metadata_source(config_.metadata_base, post);
  }

  std::string display() const override { return std::format("GoogleCloudStorage({})", config_.bucket); }

 private:
  std::expected<std::optional<std::string>, ObjectStoreError> list_page(const std::optional<std::string>& prefix,
                                                                        const std::optional<std::string>& token,
                                                                        std::deque<ListItem>& out) override {
    std::string url = std::format("{}/storage/v1/b/{}/o", config_.base_url, encode(config_.bucket));
    // The first parameter written takes '?' and leaves '&' for the next: prefix "a/b" with token
    // "t" gives `?prefix=a%2Fb&pageToken=t`, while a token alone gives `?pageToken=t`.
    char sep = '?';
    if (prefix) url += std::format("{}prefix={}", std::exchange(sep, '&'), encode(*prefix));
    if (token) url += std::format("{}pageToken={}", std::exchange(sep, '&'), encode(*token));
    auto request = prepare(runtime::http::Method::Get, url, {});
    if (!request) return std::unexpected(request.error());
    // A page is read piece by piece up to a bound: a service answering with an endless page ends
    // the listing, not the server's memory.
    auto pending = request->send_streaming();
    auto head = pending.wait_head();
    if (!head) return std::unexpected(http_->transport_error("GET", head.error()));
    std::string body;
    for (;;) {
      auto chunk = pending.next_chunk();
      if (!chunk) return std::unexpected(http_->transport_error("GET", chunk.error()));
      // An empty chunk marks the end of the body.
      if (chunk->empty()) break;
      body += *chunk;
      // Checked after appending, so the buffer can pass the bound by at most one chunk before the
      // listing fails; a page of exactly the bound is accepted.
      if (body.size() > MAX_LISTING_PAGE)
        return std::unexpected(gcs_error(std::format("Error listing bucket {}: a page of the listing exceeds {} bytes", config_.bucket, MAX_LISTING_PAGE)));
    }
    // The body goes back into the response so that `store_answer` can judge the status and quote
    // the service's message. Error bodies are therefore read under the same bound as pages.
    head->body = std::move(body);
    auto page = store_answer(*http_, "GET", std::move(*head), service_words_);
    if (!page) return std::unexpected(page.error());
    auto doc = json_answer(page->body);
    if (doc.is_discarded() || !doc.is_object())
      return std::unexpected(gcs_error(std::format("Error parsing the listing of bucket {}: not a JSON object", config_.bucket)));
    // Reads a field as text whether the service sends a string or an unsigned number: "42" and 42
    // both give "42". A missing field or another type gives an empty string.
    auto text = [](const nlohmann::json& o, const char* name) -> std::string {
      auto it = o.find(name);
      if (it == o.end()) return {};
      if (it->is_string()) return it->get<std::string>();
      if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
      return {};
    };
    // A page without `items` is not an error: it adds no objects, and its next token is still
    // followed.
    if (auto items = doc.find("items"); items != doc.end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto listed = listing_item(text(item, "name"), listing_time(text(item, "updated")), text(item, "size"), text(item, "etag"));
        // The object's generation becomes its version. An entry that `listing_item` could not
        // build gets no version but is still queued, so the failure reaches whoever reads the
        // listing.
        if (auto generation = text(item, "generation"); listed && !generation.empty()) listed->version = generation;
        out.push_back(std::move(listed));
      }
    }
    std::string next = text(doc, "nextPageToken");
    // An absent or empty token ends the listing.
    if (next.empty()) return std::optional<std::string>();
    return std::optional<std::string>(next);
  }

  // The object name is encoded as a single segment: "a/b.txt" becomes `/o/a%2Fb.txt`. A bare slash
  // would split it into two path segments.
  std::string object_url(const Path& location) const {
    return std::format("{}/storage/v1/b/{}/o/{}", config_.base_url, encode(config_.bucket), encode(location.as_string()));
  }

  // A write is a media upload; a read, the object's media.
  std::expected<runtime::http::RequestBuilder, ObjectStoreError> object_request(runtime::http::Method method, const Path& location,
                                                                               std::string_view body) override {
    // POST is the write method given to the base constructor, so the two must change together. The
    // upload address carries the object name in the query instead of the path.
    if (method == runtime::http::Method::Post)
      return prepare(method, std::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", config_.base_url, encode(config_.bucket),
                                         encode(location.as_string())),
                     body);
    // Without `alt=media` the API answers a GET with the object's metadata instead of its bytes.
    // DELETE uses the plain address.
    return prepare(method, method == runtime::http::Method::Get ? object_url(location) + "?alt=media" : object_url(location), body);
  }

  // The request with its token and body (only referred to: it stays the caller's until the response
  // is in); nothing sent yet.
  std::expected<runtime::http::RequestBuilder, ObjectStoreError> prepare(runtime::http::Method method, const std::string& url, std::string_view body) {
    auto request = http_->request(method, url);
    if (!request) return std::unexpected(request.error());
    if (tokens_) {
      // This may itself send a token request when nothing usable is cached; if that fails, the
      // object request is never sent. Since each listing page passes through here, a long listing
      // can pick up a renewed token midway.
      auto token = tokens_->token();
      if (!token) return std::unexpected(token.error());
      request->header("Authorization", "Bearer " + *token);
    }
    // Only a write carries a body; for other methods the `body` argument is ignored.
    if (method == runtime::http::Method::Post) {
      request->header("Content-Type", "application/octet-stream");
      request->body_view(body);
    }
    return request;
  }

  // The token endpoint's (or the metadata server's) answer: status and body.
  std::expected<std::pair<int, std::string>, ObjectStoreError> token_request(const std::string& url, const std::string& body, bool metadata) {
    // Uses the token client directly, not `prepare`, which would ask the token source for a token
    // while one is being fetched.
    auto request = token_http_->request(metadata ? runtime::http::Method::Get : runtime::http::Method::Post, url);
    if (!request) return std::unexpected(request.error());
    if (metadata) {
      // The metadata server rejects requests that lack this header.
      request->header("Metadata-Flavor", "Google");
    } else {
      request->header("Content-Type", "application/x-www-form-urlencoded");
      request->body(body);
    }
    auto response = request->send().wait();
    // Only a failure to get any response is an error here. An HTTP failure such as 403 is returned
    // as status and body for the token source's fetch to judge.
    if (!response)
      return std::unexpected(gcs_error(std::format("Error fetching a token from {}: {}", metadata ? "the metadata server" : "the service account's token_uri",
                                                   response.error().message())));
    return std::pair<int, std::string>(response->status, std::move(response->body));
  }

  GcsStoreConfig config_;
  // Shares the client in `http_` unless the metadata server is used.
  std::shared_ptr<StoreHttp> token_http_;
  // Null when requests go unsigned.
  std::shared_ptr<TokenSource> tokens_;
};

}  // namespace

std::expected<GcsStoreConfig, ObjectStoreError> config_from_settings(const std::string& bucket, const Settings& settings,
                                                                     std::optional<std::string> bearer_token,
                                                                     const std::function<bool(std::string_view)>& honoured) {
  GcsStoreConfig config;
  config.bucket = bucket;
  config.settings = settings;
  // The bucket passed in wins; `google_bucket` is only a fallback for an empty one.
  if (config.bucket.empty())
    if (auto* named = setting_value(settings, "google_bucket")) config.bucket = *named;
  if (config.bucket.empty()) return std::unexpected(gcs_error("no bucket: give it as the URL's host or as google_bucket"));
  if (auto* base = setting_value(settings, "google_base_url")) config.base_url = *base;

  // Runs before any credential is chosen, so a refused identity setting is an error even when a
  // bearer token or `google_skip_signature` would have made it irrelevant. It also comes before
  // any credential file is read.
  for (const auto& [setting, _] : settings)
    if (is_host_identity_key(setting) && !honoured(setting))
      return std::unexpected(gcs_error(std::format("option '{}' is only honoured on a storage location owned by a superuser", setting)));

  // The order of the steps from here is the precedence: unsigned, bearer token, inline key, key
  // file, metadata server. The first that applies returns, and the rest are not looked at.
  if (setting_is_true(settings, "google_skip_signature")) {
    config.skip_signature = true;
    return config;
  }
  if (bearer_token) {
    config.bearer_token = std::move(bearer_token);
    return config;
  }
  auto key_from = [&config](std::string_view text) -> std::expected<GcsStoreConfig, ObjectStoreError> {
    auto key = parse_service_account_key(text);
    if (!key) return std::unexpected(key.error());
    config.service_account = std::move(*key);
    return config;
  };
  if (auto* key = setting_value(settings, "google_service_account_key")) return key_from(*key);
  // `google_service_account` is tried first. A file that cannot be read or parsed ends with an
  // error and does not fall through to the next setting or the metadata server.
  for (std::string_view setting : {"google_service_account", "google_application_credentials"}) {
    if (auto* path = setting_value(settings, setting)) {
      auto text = read_credential_file(*path);
      if (!text) return std::unexpected(gcs_error(std::format("Error reading {}: {}", setting, text.error())));
      return key_from(*text);
    }
  }
  // "metadata server" is not an option key but the name under which the callback is asked about
  // using the host's identity when no credential was given.
  if (!honoured("metadata server"))
    return std::unexpected(gcs_error("no credentials: set gcs.oauth2.token or google_service_account_key, or google_skip_signature"));
  config.metadata_server = true;
  return config;
}

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_gcs_store(GcsStoreConfig config) {
  auto options = read_http_options("GCS", config.settings);
  if (!options) return std::unexpected(options.error());
  auto http = StoreHttp::open("GCS", *options, config.snapshot);
  if (!http) return std::unexpected(http.error());
  // By default, token requests share the store's client and thus its HTTP options.
  auto token_http = *http;
  if (config.metadata_server) {
    // The metadata server speaks plain http only, whatever the location says of the service's.
    HttpOptions metadata = *options;
    // Set on a copy, so plain http is allowed for token requests alone and the store's own client
    // keeps the location's choice.
    metadata.allow_http = true;
    auto opened = StoreHttp::open("GCS", std::move(metadata), config.snapshot);
    if (!opened) return std::unexpected(opened.error());
    token_http = std::move(*opened);
  }
  return std::make_shared<GcsStore>(std::move(config), std::move(*http), std::move(token_http));
}

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_google_from_opts(
    const std::string& url, const Options& options, const std::function<bool(std::string_view)>& honoured,
    std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot) {
  // Extraction and mapping consume their input, and the caller's options must stay unchanged.
  Options copy = options;
  auto bearer = extract_credentials_from_options(copy);
  auto settings = map_options_into_google_config_keys(std::move(copy));
  // Checked even when `google_base_url` replaces the public endpoint, so both hosts must then be
  // allowed.
  if (auto allowed = check_store_host(PUBLIC_HOST); !allowed) return std::unexpected(allowed.error());
  if (auto base = settings.find("google_base_url"); base != settings.end()) {
    auto host = host_of_endpoint("GCS", base->second);
    if (!host) return std::unexpected(host.error());
    if (auto allowed = check_store_host(*host); !allowed) return std::unexpected(allowed.error());
  }
  auto parsed = Url::parse(url);
  if (!parsed) return std::unexpected(ObjectStoreError::generic("URL", parsed.error()));
  // A URL without a host passes an empty bucket, which lets `google_bucket` supply it.
  auto config = config_from_settings(parsed->host().value_or(""), settings, std::move(bearer), honoured);
  if (!config) return std::unexpected(config.error());
  // The token's host is reached too: the key's token_uri, or the metadata server.
  if (config->service_account || config->metadata_server) {
    // A static token or an unsigned store contacts no second host, so only these two cases need
    // the check.
    auto host = config->service_account ? host_of_endpoint("GCS token", config->service_account->token_uri)
                                        : host_of_endpoint("GCS metadata", config->metadata_base);
    if (!host) return std::unexpected(host.error());
    if (auto allowed = check_store_host(*host); !allowed) return std::unexpected(allowed.error());
  }
  // Must be set before the build, which passes the snapshot to each HTTP client it opens.
  config->snapshot = std::move(snapshot);
  return build_gcs_store(std::move(*config));
}

}  // namespace ovra::storage::gcs
