// The rows of ovra.knowledge_base_registry and ovra.knowledge_base_pipeline that keep pipelines and
// their knowledge bases in step: find, register, attach, fill `from_kb` options, detach and the
// distance operator of a pipeline's knowledge base. SPI in the caller's transaction.
#pragma once

#include "common/json/error.hpp"
#include "error.hpp"
#include "pipeline/knowledge_base_config.hpp"
#include "pipeline_common/enums.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ovra {

// The knowledge base whose vector table is a destination. A NULL `vector_index` reads as {}.
struct ExistingKbInfo {
  std::int32_t id = 0;
  std::string model_name;
  DistanceOperator distance_operator = DistanceOperator::L2;
  json::Value vector_index = json::Value::object();
};

// What register_new_kb did: the knowledge base's id, and whether this call inserted its row (false
// when another transaction had registered one at the same table first).
struct RegisteredKb {
  std::int32_t id = 0;
  bool inserted = false;
};

std::expected<std::optional<ExistingKbInfo>, OVRAError> find_existing_kb_by_destination(const std::string& schema,
                                                                                       const std::string& table);

// Inserts the registry row (the hnsw default index when `vector_index` is none) unless one exists
// at that table, reads its id back and links the pipeline to it.
std::expected<RegisteredKb, OVRAError> register_new_kb(const std::string& vector_schema,
                                                       const std::string& vector_table,
                                                       const std::string& model_name,
                                                       DistanceOperator distance_operator,
                                                       const std::optional<json::Value>& vector_index,
                                                       std::int32_t pipeline_id);

// A pipeline already linked (to this or another knowledge base) keeps its link; no error.
std::expected<void, OVRAError> attach_pipeline_to_kb(std::int32_t kb_id, std::int32_t pipeline_id);

// With `from_kb` set: model and distance operator from the knowledge base at schema.table, and its
// vector index where the options give none. No knowledge base there is InvalidParameters.
std::expected<void, OVRAError> resolve_from_kb_marker(KnowledgeBaseFullConfig& config, const std::string& schema,
                                                      const std::string& table);

// Removes the pipeline's vectors and its link; deletes the knowledge base's row when it was the
// last pipeline. True: other pipelines remain, so the vector table must stay.
std::expected<bool, OVRAError> cleanup_pipeline_from_kb(std::int32_t pipeline_id, const std::string& pipeline_name);

std::expected<DistanceOperator, OVRAError> lookup_kb_distance_operator_for_pipeline(std::int32_t pipeline_id);

}  // namespace ovra
