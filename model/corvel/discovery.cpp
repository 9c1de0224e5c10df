// The cluster listing, its records and the provider rule.
#include "model/corvel/discovery.hpp"

#include "runtime/egress/client.hpp"
#include "runtime/egress/curl_url.hpp"
#include "common/json/write.hpp"
#include "common/text/utf8.hpp"

#include <cstdlib>
#include <map>
#include <memory>

namespace ovra::model {

namespace {

using ProviderMap = std::map<std::string, std::string, std::less<>>;

// The map is a function-local static: it is built on the first call, with initialisation that C++
// makes thread-safe, and the returned reference stays valid for later callers.
const ProviderMap& FUNCTION_PROVIDER_MAP() {
  static const ProviderMap map{
      {"ovra-openai-text-completion", "nim_completions"},
      {"ovra-openai-text-embeddings", "openai_embeddings"},
      {"ovra-nemo-text-embeddings", "nim_embeddings"},
      {"ovra-openai-text-image-embeddings", "nim_clip"},
      {"ovra-openai-reranking", "nim_reranking"},
      {"ovra-nim-ocr", "nim_paddle_ocr"},
  };
  return map;
}

const ProviderMap& SERVER_PROVIDER_MAP() {
  static const ProviderMap map{
      {"meta/llama-3.1-8b-instruct", "nim_completions"},
      {"meta/llama-3.2-3b-instruct", "nim_completions"},
      {"meta/llama3-70b-instruct", "nim_completions"},
      {"snowflake/arctic-embed-l", "nim_embeddings"},
      {"nvidia/nv-embedqa-e5-v5", "nim_embeddings"},
      {"nvidia/llama-3.2-nv-embedqa-1b-v2", "nim_embeddings"},
      {"nvidia/llama-3.2-nv-rerankqa-1b-v2", "nim_reranking"},
      {"nvidia/nv-rerankqa-mistral-4b-v3", "nim_reranking"},
      {"nvidia/nvclip", "nim_clip"},
      {"baidu/paddleocr", "nim_paddle_ocr"},
  };
  return map;
}

std::string_view provider_path(std::string_view provider) {
  if (provider == "nim_completions") return "v1/chat/completions";
  if (provider == "nim_reranking") return "v1/ranking";
  if (provider == "nim_paddle_ocr") return "v1/infer";
  // Any provider not tested above ends up here, so a new provider in either map needs its own
  // branch unless it also uses the embeddings endpoint.
  return "v1/embeddings";  // openai_embeddings, nim_embeddings, nim_clip
}

// `text` parsed as an absolute URL.
std::expected<runtime::http::CurlUrl, std::string> parse_absolute(std::string_view text) {
  runtime::http::CurlUrl url = runtime::http::make_curl_url();
  if (!url) return std::unexpected("out of memory");
  // libcurl needs a NUL-terminated string, which a string_view does not promise, hence the
  // temporary copy. The flag admits schemes libcurl cannot transfer; no flag asks it to guess a
  // scheme, so text without one is an error.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  return url;
}

std::expected<std::string, std::string> resolve(std::string_view base, std::string_view reference) {
  auto url = parse_absolute(base);
  if (!url) return std::unexpected(url.error());
  // Setting the whole URL on a handle that already holds one makes libcurl resolve a relative
  // reference against it, while an absolute reference replaces it. The base must therefore be
  // parsed into the same handle first.
  if (CURLUcode rc = curl_url_set(url->get(), CURLUPART_URL, std::string(reference).c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  auto text = runtime::http::curl_url_part(url->get(), CURLUPART_URL);
  if (!text) return std::unexpected(curl_url_strerror(text.error()));
  return std::move(*text);
}

// Gives a pointer to the string inside `object`, valid only while that object lives unchanged. A
// non-object, an absent key and a value of another type all give null, so callers cannot tell them
// apart.
const std::string* string_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::expected<std::string, ModelServerError> resolve_url(std::string_view base, std::string_view reference) {
  auto url = resolve(base, reference);
  if (!url) return std::unexpected(ModelServerError::url_parse_error(url.error()));
  return *url;
}

std::expected<std::vector<ModelServer>, ModelServerError> ModelServer::list_from_corvel() {
  std::string base =
      text::env_utf8("TORVANE_CORVEL_KB_MODEL_SERVER_URL").value_or(std::string(DEFAULT_CORVEL_MODEL_SERVER_URL));
  // An absolute path: the base's own path is replaced, its scheme, host and port kept.
  auto url = resolve(base, "/api/v1/model-server-clusters");
  // A bad base address is reported as a parse error here, not as the URL parse error that
  // resolve_url gives for a cluster's address.
  if (!url) return std::unexpected(ModelServerError::parse_error(url.error()));

  runtime::egress::EgressBlockingClient client;
  auto request = client.request(runtime::http::Method::Get, *url);
  // This constructor sorts the HTTP error: a denial by the egress rules becomes the Egress kind,
  // anything else the Http kind.
  if (!request) return std::unexpected(ModelServerError(std::move(request.error())));
  auto response = request->send();
  if (!response) return std::unexpected(ModelServerError(std::move(response.error())));
  // An error page can be JSON too, even {"data": []}: read as a listing it would say that no model
  // is served any more, and a synchronisation would delete every mirrored one.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(ModelServerError(runtime::http::Error::status(response->url, response->status)));
  auto body = response->json();
  if (!body) return std::unexpected(ModelServerError(std::move(body.error())));
  return list_from_json(*body);
}

// An empty "data" array is a valid listing without servers; a missing or non-array "data" is an
// error, so the two cannot be confused.
std::expected<std::vector<ModelServer>, ModelServerError> ModelServer::list_from_json(const json::Value& value) {
  if (!value.is_object() || !value.contains("data")) return std::unexpected(ModelServerError::missing_key("data"));
  const json::Value& data = value.at("data");
  if (!data.is_array()) return std::unexpected(ModelServerError::invalid_type("data"));
  std::vector<ModelServer> servers;
  servers.reserve(data.size());
  for (const auto& cluster : data) {
    auto server = from_json(cluster);
    // One bad cluster fails the whole listing. Skipping it would make the server look as if it
    // were no longer served.
    if (!server) return std::unexpected(std::move(server.error()));
    servers.push_back(std::move(*server));
  }
  return servers;
}

// The three keys are checked in order and the first one absent or not a string is reported as
// missing. A cluster that is no object fails at "name", so the lookups further down only run on
// objects.
std::expected<ModelServer, ModelServerError> ModelServer::from_json(const json::Value& cluster) {
  const std::string* fields[3];
  const char* keys[] = {"name", "ingressUri", "modelServingName"};
  for (int i = 0; i < 3; ++i)
    if (!(fields[i] = string_member(cluster, keys[i]))) return std::unexpected(ModelServerError::missing_key(keys[i]));
  // The tags are optional: a missing or non-array "functions" leaves the list empty, and items
  // that are not strings are skipped.
  std::vector<std::string> functions;
  if (auto it = cluster.find("functions"); it != cluster.end() && it->is_array())
    for (const auto& tag : *it)
      if (tag.is_string()) functions.push_back(tag.get<std::string>());
  const std::string* status = string_member(cluster, "status");
  if (!status) return std::unexpected(ModelServerError::missing_key("status"));

  const std::string& ingress = *fields[1];
  // The address is checked even though resolve_url would parse it again, because without a known
  // provider it is stored as received and nothing else here would reject it.
  if (auto parsed = parse_absolute(ingress); !parsed)
    return std::unexpected(ModelServerError::url_parse_error(parsed.error()));
  std::string url = ingress;
  if (auto provider = get_provider_impl(*fields[2], functions)) {
    auto resolved = resolve_url(ingress, provider_path(*provider));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    url = std::move(*resolved);
  }
  // The functions can be moved out because get_provider_impl took its own copy. Only this exact
  // status text counts as ready; any other string gives false, not an error.
  return ModelServer{*fields[0], std::move(url), *fields[2], std::move(functions),
                     *status == "MODEL_SERVER_CLUSTER_STATUS_READY"};
}

std::expected<std::string, ModelServerError> ModelServer::get_provider() const {
  return get_provider_impl(model, functions);
}

std::string ModelServer::get_config() const {
  // An ordered map: the keys come out sorted.
  json::Value config{{"is_corvel_model", true}, {"model", model}, {"url", url}};
  return json::compact(config);
}

std::expected<std::string, ModelServerError> get_provider_impl(std::string model, std::vector<std::string> functions) {
  const ProviderMap& by_function = FUNCTION_PROVIDER_MAP();
  std::optional<std::string> chosen;
  for (const auto& tag : functions) {
    auto it = by_function.find(tag);
    if (it == by_function.end()) continue;
    // The second known tag is an error even when it names the same provider as the first or
    // repeats the same tag. The later provider comes first in the text: reranking followed by OCR
    // gives "nim_paddle_ocr and nim_reranking".
    if (chosen) return std::unexpected(ModelServerError::ambiguous_functions(it->second + " and " + *chosen));
    chosen = it->second;
  }
  if (chosen) return *chosen;
  // The model's id is consulted only when no tag was known, so a known tag wins over it.
  if (auto it = SERVER_PROVIDER_MAP().find(model); it != SERVER_PROVIDER_MAP().end()) return it->second;
  return std::unexpected(ModelServerError::no_provider_match(
      "model has no known tag in \"functions\" list and also no known \"modelServingName\""));
}

}  // namespace ovra::model
