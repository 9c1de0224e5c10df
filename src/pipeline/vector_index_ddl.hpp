// The nearest-neighbour index of a knowledge base's vector table, brought in line with its vector
// index option, and the declared width of a vector column. SPI in the caller's transaction.
#pragma once

#include "error.hpp"
#include "pipeline_common/enums.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace ovra {

// Creates the index "vdx_<table>" (see vector_index_name) on `column` as the option of the pipeline's
// knowledge base asks (its KnowledgeBase step's options for a pipeline without a link). hnsw,
// chord_hnsw and glimra indexes are made once; ivfflat and vchordrq are rebuilt on every call.
std::expected<void, OVRAError> ensure_vector_index(std::int32_t pipeline_id, const std::string& schema,
                                                   const std::string& table, const std::string& column,
                                                   DistanceOperator distance_operator);

// The N of a column declared vector(N) (or halfvec(N)).
std::expected<std::int32_t, OVRAError> get_vector_column_dimensions(const std::string& schema,
                                                                   const std::string& table,
                                                                   const std::string& column);

}  // namespace ovra
