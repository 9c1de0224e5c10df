// Key retrieval: the source keys nearest to a text or image query, with their distances, part ids
// and the names of the pipelines that wrote them.
#pragma once

#include "error.hpp"
#include "knowledge_base/names.hpp"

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

// InvalidParameters for a topk below 1; checked before the knowledge base is looked up.
std::expected<void, OVRAError> check_topk(std::int32_t topk);

// InvalidParameters for an empty query text or image: the model would answer a zero vector, which
// gives arbitrary rows (or NaN distances) rather than a failure.
std::expected<void, OVRAError> check_query_not_empty(const Query& query);

std::expected<std::vector<KeyResult>, OVRAError> retrieve_key(const std::string& knowledge_base_name, Query query,
                                                              std::int32_t topk, bool deduplicate);

}  // namespace ovra::knowledge_base
