// Text retrieval: the hits of a knowledge-base search with the source text each came from and the
// values its pipeline's intermediate steps stored for it.
#pragma once

#include "error.hpp"
#include "knowledge_base/key_retrieval.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ovra::knowledge_base {

struct IntermediateStepResult {
  std::int16_t step_order = 0;
  std::string operation;
  std::string value;  // a stored NULL reads as ""
  std::string destination_table;
};

struct TextRetrievalResult {
  std::string key;
  std::optional<std::string> value;  // none when the pipeline's source holds no text
  double distance = 0;
  std::vector<std::int64_t> part_ids;
  std::string pipeline_name;
  std::vector<IntermediateStepResult> intermediate_steps;
};

std::expected<std::vector<TextRetrievalResult>, OVRAError> retrieve_text(const std::string& knowledge_base_name,
                                                                        Query query, std::int32_t topk,
                                                                        bool deduplicate);

}  // namespace ovra::knowledge_base
