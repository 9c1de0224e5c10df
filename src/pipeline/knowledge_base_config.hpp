// KnowledgeBaseFullConfig: the options of a pipeline's final KnowledgeBase step as the caller wrote
// them, which say both how this pipeline embeds (kept as the step's KnowledgeBaseEmbeddingConfig)
// and what the knowledge base is (distance operator, vector index, or `from_kb`: join the one at
// the destination). Server-free.
#pragma once

#include "common/json/record.hpp"
#include "error.hpp"
#include "pipeline/step_config.hpp"
#include "pipeline_common/enums.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ovra {

struct KnowledgeBaseFullConfig {
  std::optional<std::string> model;  // required unless `from_kb` supplies it
  PipelineDataFormat data_format = PipelineDataFormat::Text;
  std::optional<std::int32_t> topk;
  std::optional<DistanceOperator> distance_operator;
  // Any JSON, checked as a VectorIndexConfig by the caller and otherwise kept as given.
  std::optional<json::Value> vector_index;
  // Legacy: stands for a vector index only where none is given (resolve_legacy_index_type).
  std::optional<std::string> index_type;
  bool from_kb = false;

  static auto json_record() {
    using C = KnowledgeBaseFullConfig;
    return json::record("KnowledgeBaseFullConfig", json::field("model", &C::model),
                        json::required("data_format", &C::data_format), json::field("topk", &C::topk),
                        json::field("distance_operator", &C::distance_operator),
                        json::field("vector_index", &C::vector_index), json::field("index_type", &C::index_type),
                        json::field("from_kb", &C::from_kb));
  }

  // Without a vector index, a legacy index type becomes one: "ivfflat" the ivfflat default,
  // "disabled" no index, any other text (even "halfvec") the hnsw default.
  void resolve_legacy_index_type();

  // Model, data format and topk; no model is InvalidParameters.
  std::expected<KnowledgeBaseEmbeddingConfig, OVRAError> to_embedding_config() const;

  bool operator==(const KnowledgeBaseFullConfig&) const = default;
};

}  // namespace ovra
