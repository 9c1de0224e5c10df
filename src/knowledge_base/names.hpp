// Hits of a search labelled with the names of the pipelines that wrote them.
#pragma once

#include "error.hpp"
#include "knowledge_base/search_types.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovra::knowledge_base {

using PipelineNames = std::unordered_map<std::int32_t, std::string>;

// The names of those of `pipeline_ids` that have a registry row, read with one query every call.
std::expected<PipelineNames, OVRAError> resolve_pipeline_names(std::span<const std::int32_t> pipeline_ids);

struct KeyResult {
  std::string key;
  double distance = 0;
  std::vector<std::int64_t> part_ids;
  std::string pipeline_name;
};

// One row per hit, in order; a pipeline without a name in `names` is "pipeline_<id>".
std::vector<KeyResult> map_key_results(std::vector<VectorSearchResult> hits, const PipelineNames& names);

}  // namespace ovra::knowledge_base
