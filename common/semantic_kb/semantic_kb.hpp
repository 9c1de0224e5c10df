// The server-free half of semantic knowledge bases: the records read from the registry, the
// crawler's rows before they are embedded, the definition texts it writes, the text form in which
// vectors reach SQL, the vector index option of create_semantic_kb, and the names of the objects
// that exist per knowledge base.
#pragma once

#include "common/json/record.hpp"
#include "common/json/strict.hpp"
#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovra::semantic_kb {

// The labels of ovra.EntityType, in its order.
enum class EntityType { Table, View, Alias, Column };

std::string_view entity_type_label(EntityType type);

// How DDL reaches a knowledge base; the same three labels as ovra.PipelineAutoProcessingMode.
enum class AutoProcessing { Live, Background, Disabled };

// Exactly "Live" and "Background" name those modes; every other text is Disabled.
AutoProcessing auto_processing_from_label(std::string_view label);
std::string_view auto_processing_label(AutoProcessing mode);

// One registry row as the system reads it.
struct SemanticKbConfig {
  std::string model_name;
  std::vector<std::string> schemas;
  bool bypass_triggers = false;
  AutoProcessing auto_processing = AutoProcessing::Disabled;

  bool operator==(const SemanticKbConfig&) const = default;
};

// One row of a metadata table before its vectors are computed.
struct SchemaMetadataEntry {
  std::string schema_name;
  std::string relation_name;
  std::optional<std::string> column_name;
  EntityType entity_type = EntityType::Table;
  std::string definition;
  std::optional<std::string> comment;

  bool operator==(const SchemaMetadataEntry&) const = default;
};

// "schema.relation table" or "schema.relation view"; names as the catalogue stores them.
std::string relation_definition(std::string_view schema, std::string_view relation, EntityType type);

// "schema.relation.column column type", then " NOT NULL" when declared so, then " DEFAULT expr"
// when the column has a default or generation expression (an empty expression is none).
std::string column_definition(std::string_view schema, std::string_view relation, std::string_view column,
                              std::string_view type_text, bool not_null, std::string_view default_expr);

// The relation's entry (no column name, the given kind and comment).
SchemaMetadataEntry relation_entry(std::string schema, std::string relation, EntityType type,
                                   std::optional<std::string> comment);

// pgvector's text input form: "[" components "]", joined by "," with no spaces, each the shortest
// fixed-point decimal that reads back as the same float ("1", "0.5", "0.0000001"). NaN and the
// infinities are written "NaN", "inf" and "-inf", which the vector type refuses.
std::string format_vector(std::span<const float> values);

// The per-KB objects. The table name is one identifier and must be quoted as a whole.
std::string metadata_table_name(std::string_view kb_name);
std::string vector_index_name(std::string_view kb_name);
std::string background_pipeline_name(std::string_view kb_name);

// The longest KB name whose index name ("vdx_schema_metadata_" + name) the server keeps whole.
inline constexpr std::size_t max_kb_name_bytes = 43;

namespace vector_index {

struct Hnsw {
  std::int32_t m = 16;
  std::int32_t ef_construction = 64;
  static auto json_record() {
    return json::record("variant SemanticKbVectorIndexConfig::Hnsw", json::field("m", &Hnsw::m),
                        json::field("ef_construction", &Hnsw::ef_construction));
  }
  bool operator==(const Hnsw&) const = default;
};

struct Ivfflat {
  std::int32_t lists = 100;
  static auto json_record() {
    return json::record("variant SemanticKbVectorIndexConfig::Ivfflat", json::field("lists", &Ivfflat::lists));
  }
  bool operator==(const Ivfflat&) const = default;
};

struct Disabled {
  bool operator==(const Disabled&) const = default;
};

}  // namespace vector_index

// The index kind of a knowledge base, tagged by "type" ("hnsw", "ivfflat", "disabled").
struct VectorIndexKind {
  std::variant<vector_index::Hnsw, vector_index::Ivfflat, vector_index::Disabled> kind;
  std::string_view tag() const;
  bool operator==(const VectorIndexKind&) const = default;
};

struct SemanticKbVectorIndexConfig {
  VectorIndexKind index;
  static auto json_record() {
    return json::record("SemanticKbVectorIndexConfig", json::flatten(&SemanticKbVectorIndexConfig::index));
  }
  bool operator==(const SemanticKbVectorIndexConfig&) const = default;
};

// Strict reading of the option: an object without "type" is read as hnsw; a key that the chosen
// kind does not define is an unknown field; anything else wrong is the JSON reader's error.
std::expected<SemanticKbVectorIndexConfig, json::StrictError> read_vector_index(const json::Value& value);

}  // namespace ovra::semantic_kb

namespace ovra::json {

template <>
struct Codec<semantic_kb::VectorIndexKind> {
  static void read_flat(Value& rest, semantic_kb::VectorIndexKind& out, Reader& r);
  static void write_flat(const semantic_kb::VectorIndexKind& c, Value& out);
  static std::string expecting() { return "internally tagged enum SemanticKbVectorIndexConfig"; }
};

}  // namespace ovra::json
