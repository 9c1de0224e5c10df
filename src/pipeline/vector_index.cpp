/*
 * Turns the JSON forms of the vector index option into VectorIndexConfig and writes the index kind
 * back out. The current form goes through the strict record reader, which hands the flattened
 * index part to the codec at the end; the legacy form is mapped by hand from one word. The tag
 * array ties the two directions together: a tag's position is the variant index, both when reading
 * and when writing.
 */
#include "pipeline/vector_index.hpp"

#include "options.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace ovra {
namespace {

// The tags in the order of IndexTypeConfig::Kind's alternatives.
constexpr std::array<std::string_view, 6> tags{"hnsw", "ivfflat", "chord_hnsw", "chord_vchordq", "glimra_optimized",
                                               "disabled"};
// Only the count is checked here; a new kind must also take the same position in both lists, or
// tags would select the wrong alternative.
static_assert(tags.size() == std::variant_size_v<IndexTypeConfig::Kind>);

template <std::size_t... I>
IndexTypeConfig::Kind kind_at(std::size_t index, std::index_sequence<I...>) {
  IndexTypeConfig::Kind out;
  ((index == I ? (out.emplace<I>(), true) : false) || ...);
  return out;
}

}  // namespace

std::string_view IndexTypeConfig::tag() const { return tags[kind.index()]; }

json::Value default_vector_index_json() { return {{"type", "hnsw"}, {"m", 16}, {"ef_construction", 64}}; }

std::expected<VectorIndexConfig, OVRAError> VectorConfigParser::parse_from_json_value(const json::Value& options) {
  auto found = options.is_object() ? options.find("vector_index") : options.end();
  if (!options.is_object() || found == options.end())
    return std::unexpected(OVRAError(error::MissingValue{"vector_index"}));
  return strict_from_value<VectorIndexConfig>(*found);
}

std::expected<VectorIndexConfig, OVRAError> VectorConfigParser::parse_from_legacy_format(const json::Value& options) {
  auto legacy = strict_from_value<LegacyVectorIndexConfig>(options);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  const std::string& type = legacy->index_type;
  VectorIndexConfig out;
  // "halfvec" changes only the element type, so the index stays the default hnsw; "ivfflat" and
  // "disabled" change only the kind, and "vector" changes nothing.
  if (type == "halfvec")
    out.vector_data_type = VectorDataType::Halfvec;
  else if (type == "ivfflat")
    out.index.kind = index_type::IVFFlat{};
  else if (type == "disabled")
    out.index.kind = index_type::Disabled{};
  else if (type != "vector")
    return std::unexpected(OVRAError(error::InvalidConfiguration{"Unsupported extension: " + type}));
  return out;
}

}  // namespace ovra

namespace ovra::json {

void Codec<IndexTypeConfig>::read_flat(Value& rest, IndexTypeConfig& out, Reader& r) {
  auto tag = rest.find("type");
  if (tag == rest.end()) throw Error::missing_field("type");
  if (!tag->is_string()) {
    auto step = r.at("type");
    throw r.invalid_type(*tag, "variant identifier");
  }
  const auto& name = tag->get_ref<const std::string&>();
  std::size_t index = 0;
  while (index < tags.size() && tags[index] != name) ++index;
  if (index == tags.size()) throw Error::unknown_variant(name, tags);
  // The tag must leave the object, since keys still there after reading count as unknown.
  rest.erase(tag);
  out.kind = kind_at(index, std::make_index_sequence<tags.size()>{});
  std::visit(
      [&](auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        // Disabled declares no record, so it takes no keys. For the others, {"type": "ivfflat",
        // "lists": 200} replaces the default 100 and leaves probes unset.
        if constexpr (DeclaredRecord<K>) Codec<K>::read_flat(rest, kind, r);
      },
      out.kind);
}

void Codec<IndexTypeConfig>::write_flat(const IndexTypeConfig& c, Value& out) {
  out["type"] = std::string(c.tag());
  std::visit(
      [&](const auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        if constexpr (DeclaredRecord<K>) Codec<K>::write_flat(kind, out);
      },
      c.kind);
}

}  // namespace ovra::json
