// Reranking through the `rerank` endpoint of a Hugging Face Text Embeddings Inference server: one
// request per call carrying the query and every document.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/remote_configs.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

class HfTeiRerankingAdapter final : public RerankingAdapter {
 public:
  static ModelResult<std::unique_ptr<HfTeiRerankingAdapter>> create(Model model);

  explicit HfTeiRerankingAdapter(HfTeiRerankingConfig config) : config_(std::move(config)) {}

  // The rankings in the server's order: not sorted, not checked against the documents.
  ModelResult<std::vector<Ranking>> rerank_batch(std::string_view query,
                                                 std::span<const std::string_view> documents) const override;

  // The base URL without its trailing slashes, then "/rerank".
  static std::string rerank_url(std::string_view base);
  // {"query", "raw_scores", "return_text": false, "texts", "truncate"}.
  json::Value build_request_body(std::string_view query, std::span<const std::string_view> documents) const;

 private:
  HfTeiRerankingConfig config_;
};

}  // namespace ovra::model
