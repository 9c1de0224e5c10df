/*
 * Builds the definition texts, vector text and object names of a knowledge base from plain
 * arguments, and reads its vector index option from JSON. For the option, read_vector_index
 * supplies a missing tag, and the strict reader then reaches the VectorIndexKind codec through the
 * flattened record field. That codec picks the variant's alternative from the tag and hands the
 * remaining keys to the alternative's own codec; writing puts the tag and those keys back side by
 * side in one object.
 */
#include "common/semantic_kb/semantic_kb.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace ovra::semantic_kb {
namespace {

// Same order as the alternatives of VectorIndexKind::kind, because tag() indexes this array with
// kind.index(): an Ivfflat has index 1 and so reads "ivfflat".
constexpr std::array<std::string_view, 3> index_tags{"hnsw", "ivfflat", "disabled"};

void append_component(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The widest fixed form of a float (FLT_MAX, or the smallest subnormal) stays well below this.
  char buffer[96];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  out.append(buffer, ec == std::errc{} ? end : buffer);
}

}  // namespace

std::string_view entity_type_label(EntityType type) {
  switch (type) {
    case EntityType::Table:
      return "Table";
    case EntityType::View:
      return "View";
    case EntityType::Alias:
      return "Alias";
    case EntityType::Column:
      return "Column";
  }
  return "Table";
}

AutoProcessing auto_processing_from_label(std::string_view label) {
  if (label == "Live") return AutoProcessing::Live;
  if (label == "Background") return AutoProcessing::Background;
  return AutoProcessing::Disabled;
}

std::string_view auto_processing_label(AutoProcessing mode) {
  switch (mode) {
    case AutoProcessing::Live:
      return "Live";
    case AutoProcessing::Background:
      return "Background";
    case AutoProcessing::Disabled:
      return "Disabled";
  }
  return "Disabled";
}

std::string relation_definition(std::string_view schema, std::string_view relation, EntityType type) {
  std::string out;
  out.reserve(schema.size() + relation.size() + 8);
  out.append(schema).append(".").append(relation);
  // Only View is told apart; Alias and Column would also end in " table".
  out += type == EntityType::View ? " view" : " table";
  return out;
}

std::string column_definition(std::string_view schema, std::string_view relation, std::string_view column,
                              std::string_view type_text, bool not_null, std::string_view default_expr) {
  std::string out;
  // The 24 covers the fixed text at its longest: two dots, two spaces, " NOT NULL" and " DEFAULT "
  // make 22 bytes.
  out.reserve(schema.size() + relation.size() + 2 * column.size() + type_text.size() + default_expr.size() + 24);
  out.append(schema).append(".").append(relation).append(".").append(column);
  out.append(" ").append(column).append(" ").append(type_text);
  if (not_null) out += " NOT NULL";
  if (!default_expr.empty()) out.append(" DEFAULT ").append(default_expr);
  return out;
}

SchemaMetadataEntry relation_entry(std::string schema, std::string relation, EntityType type,
                                   std::optional<std::string> comment) {
  SchemaMetadataEntry e;
  // Built before the moves below, which leave schema and relation without their text.
  e.definition = relation_definition(schema, relation, type);
  e.schema_name = std::move(schema);
  e.relation_name = std::move(relation);
  e.entity_type = type;
  e.comment = std::move(comment);
  return e;
}

std::string format_vector(std::span<const float> values) {
  std::string out;
  // Twelve bytes per component is an estimate, not a limit; longer components make the string
  // grow. An empty span gives "[]".
  out.reserve(values.size() * 12 + 2);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    append_component(out, values[i]);
  }
  out += ']';
  return out;
}

std::string metadata_table_name(std::string_view kb_name) { return "schema_metadata_" + std::string(kb_name); }
// The prefixes add 4 + 16 = 20 bytes, so a name of max_kb_name_bytes (43) gives 63, the longest
// identifier PostgreSQL keeps by default.
std::string vector_index_name(std::string_view kb_name) { return "vdx_" + metadata_table_name(kb_name); }
std::string background_pipeline_name(std::string_view kb_name) { return "_semantic_kb_" + std::string(kb_name); }

std::string_view VectorIndexKind::tag() const { return index_tags[kind.index()]; }

std::expected<SemanticKbVectorIndexConfig, json::StrictError> read_vector_index(const json::Value& value) {
  if (value.is_object() && !value.contains("type")) {
    // The tag goes into a copy, as the caller's value is const. {"m": 8} is thus read as hnsw with
    // m = 8, while {"lists": 10} is refused, since hnsw has no such key.
    json::Value tagged = value;
    tagged["type"] = "hnsw";
    return json::strict_from_value<SemanticKbVectorIndexConfig>(tagged);
  }
  return json::strict_from_value<SemanticKbVectorIndexConfig>(value);
}

}  // namespace ovra::semantic_kb

namespace ovra::json {

void Codec<semantic_kb::VectorIndexKind>::read_flat(Value& rest, semantic_kb::VectorIndexKind& out, Reader& r) {
  using namespace semantic_kb;
  auto tag = rest.find("type");
  if (tag == rest.end()) throw Error::missing_field("type");
  if (!tag->is_string()) {
    auto step = r.at("type");
    throw r.invalid_type(*tag, "variant identifier");
  }
  const std::string name = tag->get<std::string>();
  // The tag leaves rest before the alternative reads it, so it cannot be left over as an unknown
  // key. The name is copied first because erasing invalidates the iterator.
  rest.erase(tag);
  if (name == "hnsw") {
    vector_index::Hnsw k;
    Codec<vector_index::Hnsw>::read_flat(rest, k, r);
    out.kind = k;
  } else if (name == "ivfflat") {
    vector_index::Ivfflat k;
    Codec<vector_index::Ivfflat>::read_flat(rest, k, r);
    out.kind = k;
  } else if (name == "disabled") {
    // Takes nothing from rest, so an "m" given beside "disabled" stays there as a leftover key.
    out.kind = vector_index::Disabled{};
  } else {
    throw Error::unknown_variant(name, index_tags);
  }
}

void Codec<semantic_kb::VectorIndexKind>::write_flat(const semantic_kb::VectorIndexKind& c, Value& out) {
  using namespace semantic_kb;
  out["type"] = std::string(c.tag());
  if (auto* h = std::get_if<vector_index::Hnsw>(&c.kind)) Codec<vector_index::Hnsw>::write_flat(*h, out);
  if (auto* i = std::get_if<vector_index::Ivfflat>(&c.kind)) Codec<vector_index::Ivfflat>::write_flat(*i, out);
}

}  // namespace ovra::json
