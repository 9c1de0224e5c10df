/*
 * Builds an Azure Blob store from a URL and options, and turns its operations into authorised HTTP
 * requests. Building maps the options, checks the host, settles how requests are authorised, opens
 * the HTTP client and fetches a token if the flow needs one. From then on listings and object
 * requests both pass through prepare, which forms the URL, the headers and the authorisation from
 * the configuration held since the build.
 */
#include "storage/azure/store.hpp"

#include "storage/azure/sharedkey.hpp"
#include "storage/http/object_requests.hpp"
#include "storage/http/request_url.hpp"
#include "storage/http/store_requests.hpp"
#include "storage/object_store/paged_list.hpp"
#include "storage/http/store_http.hpp"
#include "storage/http/xml_page.hpp"
#include "runtime/egress/http.hpp"

#include <deque>
#include <format>

namespace ovra::storage::azure {

namespace {

ObjectStoreError azure_error(std::string_view text) { return ObjectStoreError::generic("MicrosoftAzure", text); }

// The service's own words for a failure: its error code and the first line of its message.
std::string service_error(std::string_view body) { return xml_error_words(body, true); }

// List Blobs: each blob a Blob element of Blobs with its Name (percent-encoded where it says
// Encoded="true") and, among its Properties, Last-Modified, Etag and Content-Length; the next page's
// marker in NextMarker.
constexpr XmlPageShape LISTING_PAGE = {
    .item = {3, "Blob"}, .key = {4, "Name"}, .modified = {5, "Last-Modified"}, .etag = {5, "Etag"}, .size = {5, "Content-Length"},
    .key_encoding = XmlPageShape::KeyEncoding::WhenMarked, .time = &parse_rfc1123, .next = {2, "NextMarker"}, .truncated = std::nullopt};

// Supplies the Azure side of HttpObjectStore: the URL layout, the authorisation and the listing.
// The base class gets its requests for single objects through object_request and its listings
// through list_page, and both end in prepare, so a change to authorisation belongs there.
class AzureStore final : public HttpObjectStore {
 public:
  // The base class is initialised before config_, so the container's name is read from config
  // while it is still whole; the move into config_ comes after.
  AzureStore(AzureConfig config, std::shared_ptr<StoreHttp> http, Endpoint base)
      : HttpObjectStore(std::move(http), service_error, runtime::http::Method::Put, {"container " + config.target.container, "marker"}),
        config_(std::move(config)), base_(std::move(base)) {}

  std::string display() const override {
    return std::format("MicrosoftAzure {{ account: {}, container: {} }}", config_.target.account, config_.target.container);
  }

 private:
  std::expected<std::optional<std::string>, ObjectStoreError> list_page(const std::optional<std::string>& prefix,
                                                                        const std::optional<std::string>& marker,
                                                                        std::deque<ListItem>& out) override {
    // The marker is the one the previous page returned; without one the listing starts at the
    // beginning. The fields stay unencoded here, because prepare needs them raw for signing and
    // encodes them itself for the URL.
    Fields query = listing_query({{"restype", "container"}, {"comp", "list"}}, prefix, "marker", marker);
    if (config_.page_size) query.emplace_back("maxresults", std::to_string(*config_.page_size));
    auto request = prepare(runtime::http::Method::Get, "GET", container_path(), query, {});
    if (!request) return std::unexpected(request.error());
    return read_xml_page(*http_, std::move(*request), LISTING_PAGE, service_words_, "container " + config_.target.container, out);
  }

  std::string container_path() const {
    // Trailing slashes go first so that the join has exactly one: a base path of "/" or "" gives
    // "/box", and "/devstoreaccount1/" gives "/devstoreaccount1/box".
    std::string base = base_.path;
    while (base.ends_with('/')) base.pop_back();
    return base + "/" + uri_encode(config_.target.container, false);
  }
  // The result is already encoded, and prepare uses the same text in the URL and in the signature.
  // Encoding it again in either place would make the two differ.
  std::string blob_path(const Path& location) const { return container_path() + "/" + uri_encode(location.as_string(), true); }

  std::expected<runtime::http::RequestBuilder, ObjectStoreError> object_request(runtime::http::Method method, const Path& location,
                                                                               std::string_view body) override {
    return prepare(method, method_verb(method), blob_path(location), {}, body);
  }

  // A PUT's body is only referred to: it stays the caller's until the response is in.
  std::expected<runtime::http::RequestBuilder, ObjectStoreError> prepare(runtime::http::Method method, std::string_view verb, const std::string& path,
                                                                const Fields& query, std::string_view body) {
    // path must start with "/" and be encoded already, since it is appended to the authority as it
    // is.
    std::string url = base_.scheme + "://" + base_.authority + path;
    std::string query_text = query.empty() ? std::string() : canonical_query(query);
    // The SAS is a finished query string, so it is appended without another encoding. With a
    // listing it follows "&"; for a single object, which has no other query, it is the whole
    // query.
    if (config_.flow == Flow::Sas) query_text += (query_text.empty() ? "" : "&") + config_.sas;
    if (!query_text.empty()) url += "?" + query_text;
    auto request = http_->request(method, url);
    if (!request) return std::unexpected(request.error());
    // The date is taken once and kept in headers, so the value signed below is also the value
    // sent. An unset clock means the system's time.
    Fields headers = {{"x-ms-date", rfc1123(config_.clock ? config_.clock() : std::chrono::system_clock::now())},
                      {"x-ms-version", std::string(API_VERSION)}};
    if (method == runtime::http::Method::Put) {
      headers.emplace_back("x-ms-blob-type", "BlockBlob");
      headers.emplace_back("Content-Type", "application/octet-stream");
    }
    // The signature covers the headers gathered so far, so another x-ms- header has to be added
    // above this point. Authorization itself is added only after signing.
    if (config_.flow == Flow::SharedKey) {
      SignRequest sign{std::string(verb), config_.target.account, path, query, headers};
      // The length joins the signed copy only, not the headers set on the request below. An empty
      // body gives "0" here, which string_to_sign then signs as an empty value.
      if (method == runtime::http::Method::Put) sign.headers.emplace_back("Content-Length", std::to_string(body.size()));
      auto authorization = shared_key_authorization(sign, config_.account_key);
      if (!authorization) return std::unexpected(azure_error("the account key is not valid Base64"));
      headers.emplace_back("Authorization", std::move(*authorization));
    } else if (!config_.token.empty()) {
      // Serves a given token and a fetched one alike, as both end up in config_.token. Requests
      // under a SAS or with no authorisation get here with an empty token and carry no
      // Authorization header.
      headers.emplace_back("Authorization", "Bearer " + config_.token);
    }
    for (auto& [name, value] : headers) request->header(std::move(name), std::move(value));
    if (method == runtime::http::Method::Put) request->body_view(body);
    return request;
  }

  // Holds the credentials for the store's whole life; a fetched token has been put in before the
  // constructor runs.
  AzureConfig config_;
  Endpoint base_;
};

}  // namespace

// Works from the settings alone and sends nothing: for a flow whose token must be fetched it
// records just the flow, and build_azure_store gets the token. The snapshot is left null for the
// caller to fill in.
std::expected<AzureConfig, ObjectStoreError> config_from_settings(const std::string& url, const Settings& settings,
                                                                  const std::function<bool(std::string_view)>& honoured) {
  AzureConfig config;
  auto target = resolve_target(url, settings);
  if (!target) return std::unexpected(target.error());
  config.target = std::move(*target);
  config.settings = settings;
  auto flow = select_flow(settings, honoured);
  if (!flow) return std::unexpected(flow.error());
  config.flow = *flow;
  switch (config.flow) {
    case Flow::SharedKey: {
      const std::string* key = setting_value(settings, "azure_storage_account_key");
      // Shared Key chosen with no key among the settings means the emulator's published key.
      config.account_key = key ? *key : std::string(EMULATOR_KEY);
      // Decoded here only as a test, so that a malformed key fails the build and not the first
      // request. The text is what is kept, and it is decoded again for each signature.
      if (!base64_decode(config.account_key)) return std::unexpected(azure_error("the account key is not valid Base64"));
      break;
    }
    // The setting is read without a null check, so select_flow must choose Bearer only when
    // azure_storage_token is present. The SAS case below relies on it in the same way.
    case Flow::Bearer: config.token = *setting_value(settings, "azure_storage_token"); break;
    case Flow::Sas: {
      std::string_view sas = *setting_value(settings, "azure_storage_sas_key");
      // prepare adds the "?" or "&" itself, so a leading "?" is dropped: "?a=1&b=2" is kept as
      // "a=1&b=2".
      if (sas.starts_with('?')) sas.remove_prefix(1);
      config.sas = sas;
      break;
    }
    default: break;
  }
  return config;
}

// The endpoint and its scheme are checked before any token is fetched, so a location that cannot
// be used fails without asking for credentials.
std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_azure_store(AzureConfig config) {
  auto base = split_endpoint(config.target.base);
  if (!base) return std::unexpected(azure_error(std::format("invalid endpoint \"{}\"", config.target.base)));
  auto options = read_http_options("MicrosoftAzure", config.settings);
  if (!options) return std::unexpected(options.error());
  // The emulator speaks plain http.
  if (setting_is_true(config.settings, "azure_storage_use_emulator")) options->allow_http = true;
  if (base->scheme == "http" && !options->allow_http)
    return std::unexpected(azure_error(std::format("endpoint \"{}\" uses http, which is only spoken with allow_http", config.target.base)));
  // The client and the token fetch are given the same options and the same snapshot.
  auto http = StoreHttp::open("MicrosoftAzure", *options, config.snapshot);
  if (!http) return std::unexpected(http.error());
  switch (config.flow) {
    case Flow::ClientSecret:
    case Flow::FederatedToken:
    case Flow::ManagedIdentity:
    case Flow::AzureCli: {
      auto token = fetch_token(config.flow, config.settings, *options, config.snapshot);
      // A failed fetch fails the build, so no store exists with a fetched flow and no token from
      // it.
      if (!token) return std::unexpected(token.error());
      config.token = std::move(*token);
      break;
    }
    default: break;
  }
  // config and base are given up only here, after their last use above.
  return std::make_shared<AzureStore>(std::move(config), std::move(*http), std::move(*base));
}

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_azure_from_opts(
    const std::string& url, Options options, const std::function<bool(std::string_view)>& honoured,
    std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot) {
  Settings settings = map_options_into_azure_config_keys(std::move(options));
  // Runs before the configuration is read, so a denied host is reported ahead of a bad credential.
  if (auto allowed = check_egress(url, settings); !allowed) return std::unexpected(allowed.error());
  auto config = config_from_settings(url, settings, honoured);
  if (!config) return std::unexpected(config.error());
  // Must be set before build_azure_store, which hands it to the HTTP client and the token fetch.
  config->snapshot = std::move(snapshot);
  return build_azure_store(std::move(*config));
}

}  // namespace ovra::storage::azure
