// NIM reranking: one blocking request to the configured URL, read in the service's order.
#include "model/adapter/nim/nim_reranking.hpp"

#include "common/json/write.hpp"
#include "runtime/egress/client.hpp"
#include "model/remote/auth_header.hpp"
#include "model/remote/messages.hpp"
#include "model/remote/one_request.hpp"

#include <format>

namespace ovra::model {

// The options are moved into the config reader; if it refuses them, its error is returned and no
// adapter is built.
ModelResult<std::unique_ptr<NimRerankingAdapter>> NimRerankingAdapter::create(Model model) {
  auto config = NimRerankingConfig::from_configuration(std::move(model.options));
  if (!config) return std::unexpected(ModelError(std::move(config.error())));
  return std::make_unique<NimRerankingAdapter>(std::move(*config));
}

json::Value NimRerankingAdapter::build_request_body(std::string_view query,
                                                    std::span<const std::string_view> documents) const {
  // Made an array explicitly so that an empty document list is sent as [] and not as null.
  json::Value passages = json::Value::array();
  // Passages keep the order of the documents, so passage i is documents[i]; that position is what
  // gives an index in the answer its meaning.
  for (std::string_view d : documents) passages.push_back({{"text", d}});
  // The doubled braces around the query make it an object, {"text": query}; a single pair would be
  // read as an array of two strings.
  return {{"model", config_.model}, {"passages", std::move(passages)}, {"query", {{"text", query}}}};
}

ModelResult<std::vector<Ranking>> NimRerankingAdapter::rerank_batch(
    std::string_view query, std::span<const std::string_view> documents) const {
  runtime::egress::EgressBlockingClient client;
  auto authorization = auth::get_auth_header(config_.auth);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  // The body stays alive for the rest of the call because the error messages below quote it beside
  // the answer.
  const json::Value body = build_request_body(query, documents);
  auto request = client.post(config_.url);
  if (!request) return std::unexpected(ModelError(std::move(request.error())));
  request->header("Content-Type", "application/json")
      .header("Accept", "application/json")
      .header("Authorization", std::move(*authorization))
      .body(json::compact(body));
  const remote::Sent sent{config_.url, body};
  auto response = remote::received(request->send(), sent, "Invalid JSON response");
  if (!response) return std::unexpected(std::move(response.error()));
  // The status is judged before the body is parsed, so an error page that is not JSON is reported
  // by its status and not as invalid JSON.
  if (auto failed = remote::status_error(*response, sent, remote::StatusWords::Code, true))
    return std::unexpected(*failed);
  auto value = remote::json_body(*response, sent, "Invalid JSON response");
  if (!value) return std::unexpected(std::move(value.error()));
  const json::Value* rankings = remote::member(*value, "rankings");
  // A missing key and a value of another type give the same error, whereas an empty array passes
  // and gives an empty result.
  if (!rankings || !rankings->is_array())
    return std::unexpected(message::get_response_error("Rankings not found", body, *value));
  std::vector<Ranking> out;
  out.reserve(rankings->size());
  for (const auto& element : *rankings) {
    // The offending value itself when the element has it, else the whole element; quoted, since a
    // service may put megabytes into it.
    auto shown = [&](const json::Value* v) { return message::quote(json::compact(v ? *v : element)); };
    // Null when the element has no such key; `shown` then falls back to the element. An entry
    // {"index": "x"} is reported by its value "x", while {"logit": 0.5} would be shown whole.
    const json::Value* index_value = remote::member(element, "index");
    auto index = remote::ranking_index(index_value);
    // One unusable entry fails the whole call, and the rankings already read are dropped, so a
    // caller does not get a partial list.
    if (!index)
      return std::unexpected(
          message::get_response_error(std::format("Invalid index: {}", shown(index_value)), body, *value));
    // Read the same way as the index, and only after it: an entry with both values unusable is
    // reported for its index.
    const json::Value* logit_value = remote::member(element, "logit");
    auto logit = remote::ranking_score(logit_value);
    if (!logit)
      return std::unexpected(
          message::get_response_error(std::format("Invalid logit: {}", shown(logit_value)), body, *value));
    out.push_back({*index, *logit});
  }
  return out;
}

}  // namespace ovra::model
