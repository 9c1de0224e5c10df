// The statement texts of vector indexes, built over names the caller has already quoted, the
// parameter checks of each index kind, the index's name, and the comparison of two vector-index
// options as a knowledge base's members see them. Server-free.
#pragma once

#include "common/json/error.hpp"
#include "error.hpp"
#include "pipeline/vector_index.hpp"
#include "pipeline_common/enums.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovra {

// "vdx_" + table when that fits in 63 bytes; otherwise "vdx_", the table's first 50 bytes (whole
// UTF-8 characters) and "_" with 8 hex digits of a hash of the whole table name, so that long
// names differing only past the server's limit get different indexes. Not quoted.
std::string vector_index_name(std::string_view table);

// The operator class of a distance for "vector" or "halfvec" ("vector_l2_ops", ...), unqualified.
// Hamming and Jaccard have none: InvalidParameters "Unknown distance operator: {}".
std::expected<std::string, OVRAError> vector_operator_class(DistanceOperator op, VectorDataType type);

// The range checks of the kind, in order; a vchordrq index without "spherical_centroids" gets true
// for Cosine and InnerProduct. The errors are InvalidParameters.
std::expected<void, OVRAError> check_index_parameters(IndexTypeConfig& index, DistanceOperator op);

// The shortest decimal text that reads back as `v`, never with an exponent: 1 -> "1", 0.25 ->
// "0.25". Non-finite values have no such text: "NaN", "inf", "-inf".
std::string format_index_double(double v);

// The TOML build options of a vchordrq index, or none when neither lists nor spherical_centroids is
// set.
std::optional<std::string> vchordrq_options_toml(const index_type::VectorChordVchordq& v);

// The parts of a CREATE INDEX, each already quoted: the index name, the schema-qualified table and
// the index element ("value public.vector_l2_ops" or "(value::public.halfvec(384))
// public.halfvec_l2_ops").
struct VectorIndexNames {
  std::string index;
  std::string table;
  std::string element;
};

// The CREATE INDEX IF NOT EXISTS of the kind; none for Disabled. `quote_literal` quotes the TOML
// options of vchordrq as the server's literal quoting does.
std::optional<std::string> create_vector_index_statement(const IndexTypeConfig& index, const VectorIndexNames& names,
                                                         const std::function<std::string(std::string_view)>& quote_literal);

// ivfflat and vchordrq cluster the rows present when they are built, so they are rebuilt each time.
bool index_is_rebuilt(const IndexTypeConfig& index);

// Objects by members in any order, arrays in order, numbers by value and by kind (integers against
// integers, 16 is not 16.0).
bool vector_index_json_equal(const json::Value& a, const json::Value& b);

// Compact JSON, object members sorted by key.
std::string vector_index_display(const json::Value& v);

}  // namespace ovra
