// Key retrieval: the source keys nearest to a text or image query, with their distances, part ids
// and the names of the pipelines that wrote them.
#pragma once

#include "error.hpp"
#include "knowledge_base/names.hpp"
#include "knowledge_base/retriever.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace ovra::knowledge_base {

struct TextQuery {
  std::string text;
};
struct ImageQuery {
  std::string bytes;
};
using Query = std::variant<TextQuery, ImageQuery>;

// What a retrieval searches with: the knowledge base and the query's vector.
struct QueryVector {
  KnowledgeBaseRetriever kb;
  std::vector<float> vector;
};

// The steps every retrieval starts with, in order: InvalidParameters for a topk below 1 (before the
// knowledge base is looked up) and for an empty query text or image (the model would answer a zero
// vector, which gives arbitrary rows or NaN distances rather than a failure); the knowledge base;
// the query encoded by the knowledge base's own model. An image query's bytes are consumed.
std::expected<QueryVector, OVRAError> query_vector(const std::string& knowledge_base_name, Query& query,
                                                   std::int32_t topk);

std::expected<std::vector<KeyResult>, OVRAError> retrieve_key(const std::string& knowledge_base_name, Query query,
                                                              std::int32_t topk, bool deduplicate);

}  // namespace ovra::knowledge_base
