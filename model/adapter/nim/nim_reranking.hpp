// Reranking through an NVIDIA NIM reranking service: one request per call carrying the model name,
// the query and every passage; the logits are the scores.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/remote_configs.hpp"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ovra::model {

class NimRerankingAdapter final : public RerankingAdapter {
 public:
  static ModelResult<std::unique_ptr<NimRerankingAdapter>> create(Model model);

  explicit NimRerankingAdapter(NimRerankingConfig config) : config_(std::move(config)) {}

  // The rankings in the service's order: not sorted, not checked against the documents.
  ModelResult<std::vector<Ranking>> rerank_batch(std::string_view query,
                                                 std::span<const std::string_view> documents) const override;

  // {"model", "passages": [{"text"}], "query": {"text"}}.
  json::Value build_request_body(std::string_view query, std::span<const std::string_view> documents) const;

 private:
  NimRerankingConfig config_;
};

}  // namespace ovra::model
