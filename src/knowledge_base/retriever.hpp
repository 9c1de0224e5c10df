// A knowledge base resolved for one retrieval call: its registry row and the pipelines that fill
// it, found by its vector table's schema.table or, deprecated, by the name of one of its pipelines.
// Built anew for every call, never cached. SPI in the caller's transaction.
#pragma once

#include "error.hpp"
#include "pipeline_common/enums.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ovra::pg {
struct SpiRow;
}

namespace ovra::knowledge_base {

struct KnowledgeBaseRetriever {
  std::string name;  // the identifier the caller looked it up by, as given
  std::int32_t id = 0;
  std::string model_name;
  std::string vector_schema;
  std::string vector_table;
  DistanceOperator distance_operator = DistanceOperator::L2;
  std::vector<std::int32_t> pipeline_ids;  // the linked pipelines the lookup found, ascending
  // Their names as the same lookup read them, none for an id the registry lacks; empty when the
  // row that made the record carried no names.
  std::vector<std::optional<std::string>> pipeline_names;
};

// The record written out field by field in declaration order, for trace lines.
std::string debug_string(const KnowledgeBaseRetriever& kb);

// "schema.table" first (both pieces compared exactly as stored); with no match, or a name of one
// piece or of three and more, the name of one of the knowledge base's pipelines, with a WARNING
// that this is deprecated (pipeline_ids then holds that pipeline alone). KnowledgeBaseNotFound when
// neither finds a knowledge base with at least one linked pipeline.
std::expected<KnowledgeBaseRetriever, OVRAError> get_knowledge_base(const std::string& name);

// One row of the lookup query read into the record; `name` becomes the record's name.
std::expected<KnowledgeBaseRetriever, OVRAError> build_knowledge_base_from_row(const pg::SpiRow& row,
                                                                              const std::string& name);

}  // namespace ovra::knowledge_base
