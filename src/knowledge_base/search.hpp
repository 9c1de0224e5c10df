// Query encoding with a knowledge base's model and the nearest-neighbour search over its vector
// table, shared by the key and text retrievals. Backend thread only, in the caller's transaction.
#pragma once

#include "error.hpp"
#include "knowledge_base/retriever.hpp"
#include "knowledge_base/search_types.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::knowledge_base {

// The query-side embedding of `text` under the knowledge base's model. The model name resolves on
// the pipelines' own search_path (pg_catalog, ovra, ovra_internal), so a query meets vectors of the
// model that made them whatever the caller's path; credentials stay the caller's.
std::expected<std::vector<float>, OVRAError> encode_query_text(std::string_view model_name, std::string_view text);

// The embedding of an image query, read through an in-memory seekable reader; the model resolves as
// in encode_query_text.
std::expected<std::vector<float>, OVRAError> embed_query_image(std::string_view model_name, std::string image);

// One run of the vector statement over `kb`'s table with this LIMIT and OFFSET, rows in order
// (distance, then pipeline_id, source_id, part_ids).
std::expected<std::vector<VectorSearchResult>, OVRAError> fetch_vector_results(const KnowledgeBaseRetriever& kb,
                                                                               const std::vector<float>& query,
                                                                               std::int32_t limit,
                                                                               std::int32_t offset);

// The `topk` nearest rows (all of them, or only the nearest of each (pipeline, source) pair when
// `deduplicate`); topk must be at least 1. An empty table gives no hits and a WARNING. Statements
// that read past hnsw.ef_search rows run with hnsw.iterative_scan = strict_order unless the session
// chose another value than off.
std::expected<std::vector<VectorSearchResult>, OVRAError> retrieve_by_embedding(const KnowledgeBaseRetriever& kb,
                                                                                std::vector<float> query,
                                                                                std::int32_t topk, bool deduplicate);

}  // namespace ovra::knowledge_base
