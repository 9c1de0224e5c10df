// The registry of semantic knowledge bases as the rest of the system reads it.
#pragma once

#include "common/semantic_kb/semantic_kb.hpp"
#include "error.hpp"

#include <expected>
#include <string_view>

namespace ovra::semantic_kb {

// The registry row of the knowledge base; no row is "Semantic knowledge base '{}' not found".
std::expected<SemanticKbConfig, OVRAError> get_semantic_kb_config(std::string_view name);

}  // namespace ovra::semantic_kb
