// Text Embeddings Inference reranking: one request, read in the server's order.
#include "model/adapter/tei/hf_tei_reranking.hpp"

#include "common/json/write.hpp"
#include "model/remote/auth_header.hpp"
#include "model/remote/embedding_calls.hpp"
#include "model/remote/messages.hpp"
#include "model/remote/one_request.hpp"

#include <chrono>

namespace ovra::model {

namespace {

// The response time limit of a blocking client: one call, waited for on the calling thread.
constexpr std::chrono::seconds response_time_limit{30};

}  // namespace

// The record is consumed: its options are moved into the configuration reader, and a reading error
// goes back to the caller in place of an adapter.
ModelResult<std::unique_ptr<HfTeiRerankingAdapter>> HfTeiRerankingAdapter::create(Model model) {
  auto config = HfTeiRerankingConfig::from_configuration(std::move(model.options));
  if (!config) return std::unexpected(std::move(config.error()));
  return std::make_unique<HfTeiRerankingAdapter>(std::move(*config));
}

std::string HfTeiRerankingAdapter::rerank_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/rerank";
}

json::Value HfTeiRerankingAdapter::build_request_body(std::string_view query,
                                                      std::span<const std::string_view> documents) const {
  // Starting from an explicit array makes an empty document list serialize as [] and keeps "texts"
  // an array in every request.
  json::Value texts = json::Value::array();
  // The caller's order must be kept, as the server names a document in its reply by its position
  // in this array.
  for (std::string_view d : documents) texts.push_back(d);
  // The texts are not asked back because rerank_batch reads only "index" and "score" from each
  // element of the reply.
  return {{"query", query},
          {"raw_scores", config_.raw_scores},
          {"return_text", false},
          {"texts", std::move(texts)},
          {"truncate", config_.truncate}};
}

// The result is all or nothing: any failed step ends the call, and one bad element discards the
// rankings already read. The client and the authorization are prepared first, so a failure in
// either is reported before a request is sent.
ModelResult<std::vector<Ranking>> HfTeiRerankingAdapter::rerank_batch(
    std::string_view query, std::span<const std::string_view> documents) const {
  // The TLS options as the embedding adapters apply them; the one request then waits as a blocking
  // client's does.
  auto client = remote::build_client(config_.tls_config);
  if (!client) return std::unexpected(std::move(client.error()));
  auto authorization = auth::get_auth_header(config_.auth);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  const std::string url = rerank_url(config_.url);
  // Kept as a JSON value and not only as text, since the error reports further down take it as
  // well.
  const json::Value body = build_request_body(query, documents);
  auto request = client->post(url);
  if (!request) return std::unexpected(ModelError(std::move(request.error())));
  // The authorization value is moved into the request here and must not be read afterwards.
  request->header("Content-Type", "application/json")
      .header("Accept", "application/json")
      .header("Authorization", std::move(*authorization))
      .timeout(response_time_limit)
      .body(json::compact(body));
  const remote::Sent sent{url, body};
  auto response = remote::received(request->send().wait(), sent, "Invalid JSON response");
  if (!response) return std::unexpected(std::move(response.error()));
  // The status is examined before the body is parsed below, so a failed status is reported ahead
  // of any parse failure from json_body.
  if (auto failed = remote::status_error(*response, sent, remote::StatusWords::Code, false))
    return std::unexpected(*failed);
  auto value = remote::json_body(*response, sent, "Invalid JSON response");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array())
    return std::unexpected(message::get_response_error("Expected array of rankings", body, *value));
  std::vector<Ranking> out;
  out.reserve(value->size());
  // A reply of [{"index":1,"score":0.9},{"index":0,"score":0.2}] becomes {1, 0.9}, {0, 0.2}: the
  // second document comes first because the server put it first. An empty array gives an empty
  // list and no error.
  for (const auto& element : *value) {
    auto index = remote::ranking_index(remote::member(element, "index"));
    if (!index) return std::unexpected(message::get_response_error("Invalid index in ranking", body, *value));
    auto score = remote::ranking_score(remote::member(element, "score"));
    if (!score) return std::unexpected(message::get_response_error("Invalid score in ranking", body, *value));
    out.push_back({*index, *score});
  }
  return out;
}

}  // namespace ovra::model
