// The statement texts, checks and name of a knowledge base's vector index; server-free.
#include "pipeline/vector_index_statements.hpp"

#include "common/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <format>
#include <type_traits>

namespace ovra {
namespace {

// Joins several lambdas into one visitor by inheriting each call operator. Because std::visit must
// accept every alternative, an index kind with no matching lambda stops the build instead of being
// skipped at run time.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

std::unexpected<OVRAError> invalid(std::string text) {
  return std::unexpected(OVRAError(error::InvalidParameters{std::move(text)}));
}

// FNV-1a: stable across builds and machines, which an index name must be.
std::uint32_t name_hash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  // The unsigned type matters for UTF-8 names: a signed char would sign-extend bytes from 0x80 up
  // and change the hash. A different hash would give a long-named table a new index name, under
  // which IF NOT EXISTS no longer finds the index it already has.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

constexpr std::size_t max_identifier_bytes = 63;

}  // namespace

std::string vector_index_name(std::string_view table) {
  const std::string plain = "vdx_" + std::string(table);
  if (plain.size() <= max_identifier_bytes) return plain;
  // The shortened form fills the limit exactly: 4 bytes of prefix, 50 of table name, 1 underscore
  // and 8 hex digits make 63. A table name that gets here has at least 60 bytes, so reading
  // table[50] is in range. If byte 50 continues a character begun at byte 49, the cut moves to 49
  // and the whole character is dropped.
  std::size_t cut = 50;
  // Back off to the start of a character: a continuation byte is 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(table[cut]) & 0xC0) == 0x80) --cut;
  return std::format("vdx_{}_{:08x}", table.substr(0, cut), name_hash(table));
}

std::expected<std::string, OVRAError> vector_operator_class(DistanceOperator op, VectorDataType type) {
  const std::string_view base = type == VectorDataType::Halfvec ? "halfvec" : "vector";
  switch (op) {
    case DistanceOperator::L2:
      return std::format("{}_l2_ops", base);
    case DistanceOperator::InnerProduct:
      return std::format("{}_ip_ops", base);
    case DistanceOperator::Cosine:
      return std::format("{}_cosine_ops", base);
    case DistanceOperator::L1:
      return std::format("{}_l1_ops", base);
    // These two leave the switch for the error below. With no default label, a compiler that
    // checks switches can point here when a distance is added.
    case DistanceOperator::Hamming:
    case DistanceOperator::Jaccard:
      break;
  }
  return invalid(std::format("Unknown distance operator: {}", to_string(op)));
}

// Takes the configuration by mutable reference because the vchordrq branch may fill in a default.
// Run it before the statement is built, or that default never reaches the TOML options. The first
// failed check decides the error.
std::expected<void, OVRAError> check_index_parameters(IndexTypeConfig& index, DistanceOperator op) {
  return std::visit(
      overloaded{
          [](const index_type::Hnsw& h) -> std::expected<void, OVRAError> {
            if (h.m < 2 || h.m > 100) return invalid(std::format("HNSW 'm' parameter must be between 2 and 100, got {}", h.m));
            if (h.ef_construction < 4 || h.ef_construction > 1000)
              return invalid(std::format("HNSW 'ef_construction' parameter must be between 4 and 1000, got {}",
                                         h.ef_construction));
            // Both ranges can hold and the pair still be refused: m = 16 with ef_construction = 10
            // fails here. Despite the word "should", this is an error and not a hint.
            if (h.ef_construction < h.m)
              return invalid("HNSW 'ef_construction' parameter should be >= 'm' for optimal performance");
            return {};
          },
          [](const index_type::IVFFlat& f) -> std::expected<void, OVRAError> {
            if (f.lists < 1 || f.lists > 32768)
              return invalid(std::format("IVFFlat 'lists' parameter must be between 1 and 32768, got {}", f.lists));
            return {};
          },
          [](const index_type::VectorChordHNSW& h) -> std::expected<void, OVRAError> {
            if (h.m < 1 || h.m > 512)
              return invalid(std::format("VectorChord HNSW 'm' parameter must be between 1 and 512, got {}", h.m));
            if (h.ef_construction < 1 || h.ef_construction > 65535)
              return invalid(std::format(
                  "VectorChord HNSW 'ef_construction' parameter must be between 1 and 65535, got {}", h.ef_construction));
            if (h.ef_construction < h.m)
              return invalid("HNSW 'ef_construction' parameter should be >= 'm' for optimal performance");
            return {};
          },
          [op](index_type::VectorChordVchordq& v) -> std::expected<void, OVRAError> {
            // Tests whether the option is set, not its value, so an explicit false survives even
            // for Cosine. For other distances an unset option stays unset and is left out of the
            // statement.
            if (!v.spherical_centroids && (op == DistanceOperator::Cosine || op == DistanceOperator::InnerProduct))
              v.spherical_centroids = true;
            return {};
          },
          [](const index_type::GlimraOptimized& g) -> std::expected<void, OVRAError> {
            if (g.clusters <= 0) return invalid(std::format("Glimra 'clusters' parameter must be positive, got {}", g.clusters));
            // Written as a negated range so that NaN is refused: each comparison with NaN is
            // false, so testing for "below 0 or above 1" would let it through.
            if (!(g.precision >= 0.0 && g.precision <= 1.0))
              return invalid(std::format("Glimra 'precision' parameter must be between 0.0 and 1.0, got {}",
                                         format_index_double(g.precision)));
            return {};
          },
          [](const index_type::Disabled&) -> std::expected<void, OVRAError> { return {}; },
      },
      index.kind);
}

std::string format_index_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Without this case, negative zero would be written as "-0".
  if (v == 0) return "0";  // also -0.0, which reads back as the same value
  // Fixed notation without a precision is the shortest text that reads back as `v`; the largest
  // double has 309 integer digits.
  std::array<char, 400> buf{};
  // Small values also fit the buffer: 5e-324 takes 326 characters, "0." and 324 decimals. Plain
  // to_chars could choose an exponent for such values; the fixed format rules that out.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return std::format("{:f}", v);
  return std::string(buf.data(), end);
}

std::optional<std::string> vchordrq_options_toml(const index_type::VectorChordVchordq& v) {
  if (!v.lists && !v.spherical_centroids) return std::nullopt;
  std::string toml = "[build.internal]";
  // The lists value is already text and goes in unchanged, so it must be a valid TOML value by
  // itself. With "[1000]" and spherical centroids on, the result has three lines: the table
  // header, "lists = [1000]" and "spherical_centroids = true".
  if (v.lists) toml += "\nlists = " + *v.lists;
  // An explicit false is written out too; only an unset option is omitted.
  if (v.spherical_centroids) toml += std::string("\nspherical_centroids = ") + (*v.spherical_centroids ? "true" : "false");
  return toml;
}

std::optional<std::string> create_vector_index_statement(const IndexTypeConfig& index, const VectorIndexNames& n,
                                                         const std::function<std::string(std::string_view)>& quote_literal) {
  using Out = std::optional<std::string>;
  // The branches spell out their return type because std::visit needs the same one from each, and
  // a string and nullopt would otherwise differ. Names are inserted as they come, so quoting must
  // be done before this call.
  return std::visit(
      overloaded{
          [&](const index_type::Hnsw& h) -> Out {
            return std::format("CREATE INDEX IF NOT EXISTS {} ON {} USING hnsw ({}) WITH (m = {}, ef_construction = {})",
                               n.index, n.table, n.element, h.m, h.ef_construction);
          },
          [&](const index_type::IVFFlat& f) -> Out {
            return std::format("CREATE INDEX IF NOT EXISTS {} ON {} USING ivfflat ({}) WITH (lists = {})", n.index,
                               n.table, n.element, f.lists);
          },
          [&](const index_type::VectorChordHNSW& h) -> Out {
            std::string with = std::format("m = {}, ef_construction = {}", h.m, h.ef_construction);
            // Optional settings are named in the WITH list only when set, each bringing its own
            // leading comma; m and ef_construction come first, so the list is never empty.
            if (h.max_connections) with += std::format(", max_connections = {}", *h.max_connections);
            if (h.ml) with += ", ml = " + format_index_double(*h.ml);
            return std::format("CREATE INDEX IF NOT EXISTS {} ON {} USING chord_hnsw ({}) WITH ({})", n.index, n.table,
                               n.element, with);
          },
          [&](const index_type::VectorChordVchordq& v) -> Out {
            std::string sql =
                std::format("CREATE INDEX IF NOT EXISTS {} ON {} USING vchordrq ({})", n.index, n.table, n.element);
            // Without options the whole WITH clause is dropped. The TOML spans several lines and
            // travels as one SQL string literal, hence the quoting callback, which no other kind
            // uses.
            if (auto toml = vchordrq_options_toml(v)) sql += std::format(" WITH (options = {})", quote_literal(*toml));
            return sql;
          },
          [&](const index_type::GlimraOptimized& g) -> Out {
            return std::format(
                "CREATE INDEX IF NOT EXISTS {} ON {} USING glimra_optimized ({}) WITH (clusters = {}, precision = {})",
                n.index, n.table, n.element, g.clusters, format_index_double(g.precision));
          },
          [](const index_type::Disabled&) -> Out { return std::nullopt; },
      },
      index.kind);
}

bool index_is_rebuilt(const IndexTypeConfig& index) {
  return std::holds_alternative<index_type::IVFFlat>(index.kind) ||
         std::holds_alternative<index_type::VectorChordVchordq>(index.kind);
}

bool vector_index_json_equal(const json::Value& a, const json::Value& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();  // signed or unsigned
  if (a.is_number() && b.is_number()) {
    // Decided before any conversion, so an integer never equals a floating-point number of the
    // same value.
    if (a_int != b_int) return false;
    if (!a_int) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // The same integer can be stored signed or unsigned depending on how the JSON value was made,
    // so mixed pairs are compared by value.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json::Value& u = a.is_number_unsigned() ? a : b;
      const json::Value& s = a.is_number_unsigned() ? b : a;
      const std::int64_t sv = s.get<std::int64_t>();
      // The sign test must come first: -1 cast to 64 unsigned bits is 18446744073709551615 and
      // would match that number.
      return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // Has to follow the number cases, since signed and unsigned integers count as different types
  // and 16 could then differ from 16.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes plus every key of `a` found in `b` mean the
    // key sets are the same.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !vector_index_json_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!vector_index_json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::string vector_index_display(const json::Value& v) {
  // Objects keep their members in key order, so the compact text is already sorted.
  return json::compact(v);
}

}  // namespace ovra
