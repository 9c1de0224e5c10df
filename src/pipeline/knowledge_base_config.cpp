/*
 * Turns the caller's knowledge-base options into what later steps use: a legacy index name becomes
 * index JSON, and the embedding settings are split off once a model is known.
 */
#include "pipeline/knowledge_base_config.hpp"

#include "pipeline/vector_index.hpp"

namespace ovra {

void KnowledgeBaseFullConfig::resolve_legacy_index_type() {
  // A vector_index already set, even an empty object, wins, so a second call changes nothing.
  if (vector_index || !index_type) return;
  if (*index_type == "ivfflat")
    vector_index = json::Value{{"type", "ivfflat"}, {"lists", 100}};
  else if (*index_type == "disabled")
    vector_index = json::Value{{"type", "disabled"}};
  else
    vector_index = default_vector_index_json();
}

std::expected<KnowledgeBaseEmbeddingConfig, OVRAError> KnowledgeBaseFullConfig::to_embedding_config() const {
  if (!model) return std::unexpected(OVRAError(error::InvalidParameters{"'model' is required for KnowledgeBase step"}));
  return KnowledgeBaseEmbeddingConfig{*model, data_format, topk};
}

}  // namespace ovra
