#include "storage/azure/store.hpp"

#include "storage/azure/sharedkey.hpp"
#include "storage/s3/sigv4.hpp"
#include "storage/http/store_requests.hpp"
#include "storage/object_store/paged_list.hpp"
#include "storage/http/store_http.hpp"
#include "storage/s3/store.hpp"
#include "runtime/egress/http.hpp"

#include <deque>
#include <format>

namespace ovra::storage::azure {

namespace {

ObjectStoreError azure_error(std::string_view text) { return ObjectStoreError::generic("MicrosoftAzure", text); }

// The service's own words for a failure: its error code and the first line of its message.
std::string service_error(std::string_view body) { return xml_error_words(body, true); }

// One page of List Blobs as expat reports it.
struct PageParser {
  std::vector<ListItem> items;
  std::string text;
  std::string name, modified, etag, size;
  bool name_encoded = false;
  std::string next_marker;
  int depth = 0;
  bool in_blob = false;

  static void start(void* self, const XML_Char* element, const XML_Char** attributes) {
    auto& p = *static_cast<PageParser*>(self);
    ++p.depth;
    p.text.clear();
    std::string_view n(element);
    if (p.depth == 3 && n == "Blob") {
      p.in_blob = true;
      p.name.clear(), p.modified.clear(), p.etag.clear(), p.size.clear();
      p.name_encoded = false;
    } else if (p.in_blob && p.depth == 4 && n == "Name") {
      // Names with characters XML cannot carry come percent-encoded.
      for (int i = 0; attributes[i]; i += 2)
        if (std::string_view(attributes[i]) == "Encoded" && std::string_view(attributes[i + 1]) == "true") p.name_encoded = true;
    }
  }
  static void end(void* self, const XML_Char* element) {
    auto& p = *static_cast<PageParser*>(self);
    std::string_view n(element);
    if (p.in_blob && p.depth == 4 && n == "Name") {
      p.name = p.name_encoded ? percent_decode(p.text) : p.text;
    } else if (p.in_blob && p.depth == 5) {
      if (n == "Last-Modified") p.modified = p.text;
      else if (n == "Etag") p.etag = p.text;
      else if (n == "Content-Length") p.size = p.text;
    } else if (p.depth == 3 && n == "Blob") {
      p.in_blob = false;
      p.finish_object();
    } else if (p.depth == 2 && n == "NextMarker") {
      p.next_marker = p.text;
    }
    p.text.clear();
    --p.depth;
  }
  static void chars(void* self, const XML_Char* s, int len) { static_cast<PageParser*>(self)->text.append(s, static_cast<std::size_t>(len)); }

  void finish_object() { items.push_back(listing_item(name, parse_rfc1123(modified), size, etag)); }
};

class AzureStore final : public ObjectStore, public std::enable_shared_from_this<AzureStore> {
 public:
  AzureStore(AzureConfig config, std::shared_ptr<StoreHttp> http, s3::Endpoint base)
      : config_(std::move(config)), http_(std::move(http)), base_(std::move(base)) {}

  std::expected<std::string, ObjectStoreError> get(const Path& location) override { return read(location, nullptr); }
  std::expected<std::string, ObjectStoreError> get_within(const Path& location, ReadBudget& budget) override {
    return read(location, &budget);
  }

  std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) override {
    auto response = store_answer(*http_, "PUT", send(runtime::http::Method::Put, "PUT", blob_path(location), {}, bytes), service_error);
    if (!response) return std::unexpected(response.error());
    return {};
  }

  std::expected<void, ObjectStoreError> remove(const Path& location) override {
    auto response = object_answer(*http_, "DELETE", location,
                                  send(runtime::http::Method::Delete, "DELETE", blob_path(location), {}, {}), service_error);
    if (!response) return std::unexpected(response.error());
    return {};
  }

  std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) override {
    return paged_listing(
        shared_from_this(), prefix,
        http_->error(std::format("Error listing container {}: the service gave the same page marker twice", config_.target.container)));
  }

  std::string display() const override {
    return std::format("MicrosoftAzure {{ account: {}, container: {} }}", config_.target.account, config_.target.container);
  }

  // One page of the listing: its blobs, and the marker of the next page when there is one.
  std::expected<std::optional<std::string>, ObjectStoreError> list_page(const std::optional<std::string>& prefix,
                                                                        const std::optional<std::string>& marker,
                                                                        std::deque<ListItem>& out) {
    Fields query = {{"restype", "container"}, {"comp", "list"}};
    if (prefix) query.emplace_back("prefix", *prefix);
    if (marker) query.emplace_back("marker", *marker);
    if (config_.page_size) query.emplace_back("maxresults", std::to_string(*config_.page_size));
    auto request = prepare(runtime::http::Method::Get, "GET", container_path(), query, {});
    if (!request) return std::unexpected(request.error());
    PageParser page;
    auto read = read_xml_listing(*http_, std::move(*request), {&page, &PageParser::start, &PageParser::end, &PageParser::chars},
                                 service_error, "container " + config_.target.container);
    if (!read) return std::unexpected(read.error());
    for (auto& item : page.items) out.push_back(std::move(item));
    if (!page.next_marker.empty()) return std::optional<std::string>(page.next_marker);
    return std::optional<std::string>();
  }

 private:
  std::string container_path() const {
    std::string base = base_.path;
    while (base.ends_with('/')) base.pop_back();
    return base + "/" + s3::uri_encode(config_.target.container, false);
  }
  std::string blob_path(const Path& location) const { return container_path() + "/" + s3::uri_encode(location.as_string(), true); }

  std::expected<std::string, ObjectStoreError> read(const Path& location, ReadBudget* budget) {
    auto response = object_answer(*http_, "GET", location, send(runtime::http::Method::Get, "GET", blob_path(location), {}, {}, budget),
                                  service_error);
    if (!response) return std::unexpected(response.error());
    return std::move(response->body);
  }

  // A PUT's body is only referred to: it stays the caller's until the response is in.
  std::expected<runtime::http::RequestBuilder, ObjectStoreError> prepare(runtime::http::Method method, std::string_view verb, const std::string& path,
                                                                const Fields& query, std::string_view body) {
    std::string url = base_.scheme + "://" + base_.authority + path;
    std::string query_text = query.empty() ? std::string() : s3::canonical_query(query);
    if (config_.flow == Flow::Sas) query_text += (query_text.empty() ? "" : "&") + config_.sas;
    if (!query_text.empty()) url += "?" + query_text;
    auto request = http_->request(method, url);
    if (!request) return std::unexpected(request.error());
    Fields headers = {{"x-ms-date", rfc1123(config_.clock ? config_.clock() : std::chrono::system_clock::now())},
                      {"x-ms-version", std::string(API_VERSION)}};
    if (method == runtime::http::Method::Put) {
      headers.emplace_back("x-ms-blob-type", "BlockBlob");
      headers.emplace_back("Content-Type", "application/octet-stream");
    }
    if (config_.flow == Flow::SharedKey) {
      SignRequest sign{std::string(verb), config_.target.account, path, query, headers};
      if (method == runtime::http::Method::Put) sign.headers.emplace_back("Content-Length", std::to_string(body.size()));
      auto authorization = shared_key_authorization(sign, config_.account_key);
      if (!authorization) return std::unexpected(azure_error("the account key is not valid Base64"));
      headers.emplace_back("Authorization", std::move(*authorization));
    } else if (!config_.token.empty()) {
      headers.emplace_back("Authorization", "Bearer " + config_.token);
    }
    for (auto& [name, value] : headers) request->header(std::move(name), std::move(value));
    if (method == runtime::http::Method::Put) request->body_view(body);
    return request;
  }

  std::expected<runtime::http::Response, ObjectStoreError> send(runtime::http::Method method, std::string_view verb, const std::string& path,
                                                       const Fields& query, std::string_view body, ReadBudget* budget = nullptr) {
    auto request = prepare(method, verb, path, query, body);
    if (!request) return std::unexpected(request.error());
    if (budget) request->charge_body([budget](std::size_t bytes) { return budget->charge(bytes); });
    return http_->send(std::move(*request), verb);
  }

  AzureConfig config_;
  std::shared_ptr<StoreHttp> http_;
  s3::Endpoint base_;
};

}  // namespace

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
      config.account_key = key ? *key : std::string(EMULATOR_KEY);
      if (!base64_decode(config.account_key)) return std::unexpected(azure_error("the account key is not valid Base64"));
      break;
    }
    case Flow::Bearer: config.token = *setting_value(settings, "azure_storage_token"); break;
    case Flow::Sas: {
      std::string_view sas = *setting_value(settings, "azure_storage_sas_key");
      if (sas.starts_with('?')) sas.remove_prefix(1);
      config.sas = sas;
      break;
    }
    default: break;
  }
  return config;
}

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_azure_store(AzureConfig config) {
  auto base = s3::split_endpoint(config.target.base);
  if (!base) return std::unexpected(azure_error(std::format("invalid endpoint \"{}\"", config.target.base)));
  auto options = read_http_options("MicrosoftAzure", config.settings);
  if (!options) return std::unexpected(options.error());
  // The emulator speaks plain http.
  if (setting_is_true(config.settings, "azure_storage_use_emulator")) options->allow_http = true;
  if (base->scheme == "http" && !options->allow_http)
    return std::unexpected(azure_error(std::format("endpoint \"{}\" uses http, which is only spoken with allow_http", config.target.base)));
  auto http = StoreHttp::open("MicrosoftAzure", *options, config.snapshot);
  if (!http) return std::unexpected(http.error());
  switch (config.flow) {
    case Flow::ClientSecret:
    case Flow::FederatedToken:
    case Flow::ManagedIdentity:
    case Flow::AzureCli: {
      auto token = fetch_token(config.flow, config.settings, *options, config.snapshot);
      if (!token) return std::unexpected(token.error());
      config.token = std::move(*token);
      break;
    }
    default: break;
  }
  return std::make_shared<AzureStore>(std::move(config), std::move(*http), std::move(*base));
}

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_azure_from_opts(
    const std::string& url, Options options, const std::function<bool(std::string_view)>& honoured,
    std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot) {
  Settings settings = map_options_into_azure_config_keys(std::move(options));
  if (auto allowed = check_egress(url, settings); !allowed) return std::unexpected(allowed.error());
  auto config = config_from_settings(url, settings, honoured);
  if (!config) return std::unexpected(config.error());
  config->snapshot = std::move(snapshot);
  return build_azure_store(std::move(*config));
}

}  // namespace ovra::storage::azure
