// The destination writers: a step's output items into its value table, a knowledge base's vector
// table or a volume. Backend thread only, inside the caller's transaction; volume writes are not
// undone by a rollback (README).
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_exec/envelope.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace ovra {

// One row per item in a table, keyed by (source_id, part_ids), a repeated item replacing its value;
// one object per item in a volume, its content the text and a line feed.
std::expected<void, OVRAError> upsert_destination_value_text(const PipelineDestination& destination,
                                                            const EnvelopeId& item, std::string_view text);
// The same for bytes; a volume object holds them unchanged.
std::expected<void, OVRAError> upsert_destination_value_bytes(const PipelineDestination& destination,
                                                             const EnvelopeId& item, std::string_view bytes);
// Vectors into a vector table, keyed by (pipeline_id, source_id, part_ids): one prepared statement
// run per item in order. `pipeline_id` and `step` name the step in the message for a volume or
// empty destination; `row_pipeline_id` is what the rows carry.
std::expected<void, OVRAError> upsert_embeddings(const PipelineDestination& destination, std::int32_t pipeline_id,
                                                 std::int16_t step,
                                                 std::span<const std::pair<EnvelopeId, FloatVector>> items,
                                                 std::int32_t row_pipeline_id);

// The declared dimension of the `value` column of a vector table (vector(n)); none when the column
// declares none, or the destination is no table.
std::expected<std::optional<std::int32_t>, OVRAError> vector_column_dimension(const PipelineDestination& destination);

}  // namespace ovra
