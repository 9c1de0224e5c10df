// The vector index option of a knowledge base: VectorIndexConfig (the element type and the index
// kind, tagged by "type" at the same level), the legacy {"index_type": ...} form and the readers of
// both. Values are only type-checked here; their ranges are checked when the index is made.
#pragma once

#include "common/json/record.hpp"
#include "error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ovra {

enum class VectorDataType { Vector, Halfvec };

inline auto json_enum(VectorDataType) {
  return json::enumeration<VectorDataType>("VectorDataType",
                                           {{VectorDataType::Vector, "vector"}, {VectorDataType::Halfvec, "halfvec"}});
}

// The index kinds, each with its own keys. "ef_search" and "probes" are query-time settings that
// are kept and checked as integers but used by no statement.
namespace index_type {

struct Hnsw {
  std::int32_t m = 16;
  std::int32_t ef_construction = 64;
  std::optional<std::int32_t> ef_search;
  static auto json_record() {
    return json::record("variant IndexTypeConfig::Hnsw", json::field("m", &Hnsw::m),
                        json::field("ef_construction", &Hnsw::ef_construction), json::field("ef_search", &Hnsw::ef_search));
  }
  bool operator==(const Hnsw&) const = default;
};

struct IVFFlat {
  std::int32_t lists = 100;
  std::optional<std::int32_t> probes;
  static auto json_record() {
    return json::record("variant IndexTypeConfig::IVFFlat", json::field("lists", &IVFFlat::lists),
                        json::field("probes", &IVFFlat::probes));
  }
  bool operator==(const IVFFlat&) const = default;
};

struct VectorChordHNSW {
  std::int32_t m = 16;
  std::int32_t ef_construction = 64;
  std::optional<std::int32_t> max_connections;
  std::optional<double> ml;
  static auto json_record() {
    using V = VectorChordHNSW;
    return json::record("variant IndexTypeConfig::VectorChordHNSW", json::field("m", &V::m),
                        json::field("ef_construction", &V::ef_construction),
                        json::field("max_connections", &V::max_connections), json::field("ml", &V::ml));
  }
  bool operator==(const VectorChordHNSW&) const = default;
};

// "lists" is free text (such as "[2000]") written into the index's build options as it stands.
struct VectorChordVchordq {
  std::optional<std::string> lists;
  std::optional<bool> spherical_centroids;
  static auto json_record() {
    using V = VectorChordVchordq;
    return json::record("variant IndexTypeConfig::VectorChordVchordq", json::field("lists", &V::lists),
                        json::field("spherical_centroids", &V::spherical_centroids));
  }
  bool operator==(const VectorChordVchordq&) const = default;
};

struct GlimraOptimized {
  std::int32_t clusters = 0;
  double precision = 0;
  static auto json_record() {
    using V = GlimraOptimized;
    return json::record("variant IndexTypeConfig::GlimraOptimized", json::required("clusters", &V::clusters),
                        json::required("precision", &V::precision));
  }
  bool operator==(const GlimraOptimized&) const = default;
};

// No index at all.
struct Disabled {
  bool operator==(const Disabled&) const = default;
};

}  // namespace index_type

// The index kind, chosen by the key "type" ("hnsw", "ivfflat", "chord_hnsw", "chord_vchordq",
// "glimra_optimized", "disabled", in this order).
struct IndexTypeConfig {
  using Kind = std::variant<index_type::Hnsw, index_type::IVFFlat, index_type::VectorChordHNSW,
                            index_type::VectorChordVchordq, index_type::GlimraOptimized, index_type::Disabled>;
  Kind kind;

  // The value of "type".
  std::string_view tag() const;

  bool operator==(const IndexTypeConfig&) const = default;
};

// A default-constructed one is the index of a knowledge base without a usable option: hnsw with
// m 16 and ef_construction 64 on "vector".
struct VectorIndexConfig {
  VectorDataType vector_data_type = VectorDataType::Vector;
  IndexTypeConfig index;

  static auto json_record() {
    return json::record("VectorIndexConfig", json::field("vector_data_type", &VectorIndexConfig::vector_data_type),
                        json::flatten(&VectorIndexConfig::index));
  }
  bool operator==(const VectorIndexConfig&) const = default;
};

// The older form of the option.
struct LegacyVectorIndexConfig {
  std::string index_type;
  static auto json_record() {
    return json::record("LegacyVectorIndexConfig", json::required("index_type", &LegacyVectorIndexConfig::index_type));
  }
};

// The object a knowledge base gets when it is registered without a vector index, and what every
// unknown legacy index type of a KnowledgeBase step stands for.
json::Value default_vector_index_json();

struct VectorConfigParser {
  // The strict reading of `options["vector_index"]`; no such key (or `options` no object) is
  // MissingValue "vector_index".
  static std::expected<VectorIndexConfig, OVRAError> parse_from_json_value(const json::Value& options);
  // `options` read strictly as {"index_type": ...}: "vector", "halfvec", "ivfflat" or "disabled",
  // else InvalidConfiguration "Unsupported extension: {}".
  static std::expected<VectorIndexConfig, OVRAError> parse_from_legacy_format(const json::Value& options);
};

}  // namespace ovra

namespace ovra::json {

// Only ever flattened into VectorIndexConfig: the tag and the kind's keys are taken out of the keys
// the record left; whatever remains is the strict reader's to report.
template <>
struct Codec<IndexTypeConfig> {
  static void read_flat(Value& rest, IndexTypeConfig& out, Reader& r);
  static void write_flat(const IndexTypeConfig& c, Value& out);
  static std::string expecting() { return "internally tagged enum IndexTypeConfig"; }
};

}  // namespace ovra::json
