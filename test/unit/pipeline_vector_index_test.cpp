// The vector index statements of knowledge bases: the range checks of each kind, the statement
// texts, the index name of long tables, the number texts of options and the comparison of two
// vector-index options.
#include "pipeline/vector_index.hpp"
#include "pipeline/vector_index_statements.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace ovra;
using json::Value;

// Sends the option through the real parser, wrapped as {"vector_index": ...}, so the returned
// index carries the parser's defaults for whatever the option leaves out. A refused option is
// recorded as a failure without ending the test, and a default-made index comes back, so the later
// rows of a table still run.
IndexTypeConfig index_of(std::string_view option) {
  auto config = VectorConfigParser::parse_from_json_value(Value{{"vector_index", Value::parse(option)}});
  EXPECT_TRUE(config.has_value()) << option;
  return config ? config->index : IndexTypeConfig{};
}

// A literal quoting like the server's for text without backslashes.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // SQL escapes a quote inside a literal by doubling it: it's becomes 'it''s'. Backslashes pass
    // through unchanged.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The third name is a fixed column and operator class. That is why rows checked with L2 or
// InnerProduct still expect vector_cosine_ops in their text.
const VectorIndexNames names{"vdx_t", "s.t", "value vector_cosine_ops"};

// Gives the SQL, the check's error message or "(none)" as one string, so a row needs a single
// expected text. The check must run before the statement is built. The builder never sees the
// operator, yet chord_vchordq without options gets spherical_centroids = true for Cosine and no
// options at all for L2, so the check is what writes that choice into the index.
std::string statement(std::string_view option, DistanceOperator op) {
  IndexTypeConfig index = index_of(option);
  auto ok = check_index_parameters(index, op);
  if (!ok) return ok.error().message();
  // A kind that needs no index, such as "disabled", yields an empty optional rather than an error.
  return create_vector_index_statement(index, names, quote).value_or("(none)");
}

TEST(VectorIndexStatements, EachKindsStatement) {
  // The rows cover defaults (hnsw alone gives m = 16 and ef_construction = 64), both ends of the
  // chord_hnsw ranges, and doubles printed without a needless fraction or an exponent: ml 1.0
  // becomes 1, and 0.000001 stays as it is. An explicit spherical_centroids = false must survive
  // Cosine, whose default would be true.
  struct Case {
    const char* option;
    DistanceOperator op;
    const char* sql;
  } cases[] = {
      {R"({"type": "hnsw"})", DistanceOperator::Cosine,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING hnsw (value vector_cosine_ops) WITH (m = 16, ef_construction = 64)"},
      {R"({"type": "ivfflat", "lists": 50})", DistanceOperator::L2,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING ivfflat (value vector_cosine_ops) WITH (lists = 50)"},
      {R"({"type": "chord_hnsw", "m": 1, "ef_construction": 1})", DistanceOperator::L2,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING chord_hnsw (value vector_cosine_ops) WITH (m = 1, ef_construction = 1)"},
      {R"({"type": "chord_hnsw", "m": 512, "ef_construction": 65535, "max_connections": 32, "ml": 1.0})",
       DistanceOperator::L2,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING chord_hnsw (value vector_cosine_ops) WITH (m = 512, "
       "ef_construction = 65535, max_connections = 32, ml = 1)"},
      {R"({"type": "chord_hnsw", "ml": 0.000001})", DistanceOperator::L2,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING chord_hnsw (value vector_cosine_ops) WITH (m = 16, "
       "ef_construction = 64, ml = 0.000001)"},
      {R"({"type": "chord_vchordq"})", DistanceOperator::Cosine,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING vchordrq (value vector_cosine_ops) WITH (options = "
       "'[build.internal]\nspherical_centroids = true')"},
      {R"({"type": "chord_vchordq"})", DistanceOperator::InnerProduct,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING vchordrq (value vector_cosine_ops) WITH (options = "
       "'[build.internal]\nspherical_centroids = true')"},
      {R"({"type": "chord_vchordq"})", DistanceOperator::L2,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING vchordrq (value vector_cosine_ops)"},
      {R"({"type": "chord_vchordq", "spherical_centroids": false})", DistanceOperator::Cosine,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING vchordrq (value vector_cosine_ops) WITH (options = "
       "'[build.internal]\nspherical_centroids = false')"},
      // The lists text is the user's: a quote in it cannot end the literal.
      {R"({"type": "chord_vchordq", "lists": "[2000]') ; DROP TABLE x; --"})", DistanceOperator::L2,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING vchordrq (value vector_cosine_ops) WITH (options = "
       "'[build.internal]\nlists = [2000]'') ; DROP TABLE x; --')"},
      {R"({"type": "glimra_optimized", "clusters": 8, "precision": 0.25})", DistanceOperator::L2,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING glimra_optimized (value vector_cosine_ops) WITH (clusters = 8, "
       "precision = 0.25)"},
      {R"({"type": "glimra_optimized", "clusters": 1, "precision": 1})", DistanceOperator::L2,
       "CREATE INDEX IF NOT EXISTS vdx_t ON s.t USING glimra_optimized (value vector_cosine_ops) WITH (clusters = 1, "
       "precision = 1)"},
      {R"({"type": "disabled"})", DistanceOperator::L2, "(none)"},
  };
  // The option text is added to the failure message because the expected SQL alone does not tell
  // which row broke.
  for (const auto& c : cases) EXPECT_EQ(statement(c.option, c.op), c.sql) << c.option;
}

// Bounds are inclusive, so the table puts values on both sides of them: hnsw m refuses 1 and 101
// and accepts 2 and 100. The range checks come before the comparison of the two parameters. With
// ef_construction 3 and the default m of 16 both rules are broken, and the range message is the
// one expected.
TEST(VectorIndexStatements, RangeChecksOfEachKind) {
  struct Case {
    const char* option;
    const char* error;  // "" when accepted
  } cases[] = {
      {R"({"type": "hnsw", "m": 1})", "Invalid parameters: HNSW 'm' parameter must be between 2 and 100, got 1"},
      {R"({"type": "hnsw", "m": 101})", "Invalid parameters: HNSW 'm' parameter must be between 2 and 100, got 101"},
      {R"({"type": "hnsw", "m": 2, "ef_construction": 4})", ""},
      {R"({"type": "hnsw", "m": 100, "ef_construction": 1000})", ""},
      {R"({"type": "hnsw", "ef_construction": 3})",
       "Invalid parameters: HNSW 'ef_construction' parameter must be between 4 and 1000, got 3"},
      {R"({"type": "hnsw", "ef_construction": 1001})",
       "Invalid parameters: HNSW 'ef_construction' parameter must be between 4 and 1000, got 1001"},
      {R"({"type": "hnsw", "m": 32, "ef_construction": 16})",
       "Invalid parameters: HNSW 'ef_construction' parameter should be >= 'm' for optimal performance"},
      {R"({"type": "ivfflat", "lists": 0})",
       "Invalid parameters: IVFFlat 'lists' parameter must be between 1 and 32768, got 0"},
      {R"({"type": "ivfflat", "lists": 32769})",
       "Invalid parameters: IVFFlat 'lists' parameter must be between 1 and 32768, got 32769"},
      {R"({"type": "ivfflat", "lists": 32768})", ""},
      {R"({"type": "chord_hnsw", "m": 0})",
       "Invalid parameters: VectorChord HNSW 'm' parameter must be between 1 and 512, got 0"},
      {R"({"type": "chord_hnsw", "m": 513, "ef_construction": 1000})",
       "Invalid parameters: VectorChord HNSW 'm' parameter must be between 1 and 512, got 513"},
      {R"({"type": "chord_hnsw", "ef_construction": 65536})",
       "Invalid parameters: VectorChord HNSW 'ef_construction' parameter must be between 1 and 65535, got 65536"},
      {R"({"type": "chord_hnsw", "m": 64, "ef_construction": 32})",
       "Invalid parameters: HNSW 'ef_construction' parameter should be >= 'm' for optimal performance"},
      {R"({"type": "glimra_optimized", "clusters": 0, "precision": 0.5})",
       "Invalid parameters: Glimra 'clusters' parameter must be positive, got 0"},
      {R"({"type": "glimra_optimized", "clusters": 4, "precision": 1.5})",
       "Invalid parameters: Glimra 'precision' parameter must be between 0.0 and 1.0, got 1.5"},
      {R"({"type": "glimra_optimized", "clusters": 4, "precision": -0.1})",
       "Invalid parameters: Glimra 'precision' parameter must be between 0.0 and 1.0, got -0.1"},
      {R"({"type": "glimra_optimized", "clusters": 4, "precision": 0})", ""},
  };
  for (const auto& c : cases) {
    IndexTypeConfig index = index_of(c.option);
    // The operator is L2 in every row, since these limits belong to the kind of index and its
    // numbers.
    auto ok = check_index_parameters(index, DistanceOperator::L2);
    // Success is folded into an empty string, so accepted and refused rows share one comparison.
    EXPECT_EQ(ok ? std::string() : ok.error().message(), c.error) << c.option;
  }
  // JSON has no way to write NaN, so this index is built directly instead of being parsed. NaN
  // compares false with both bounds, which means a test of the form p < 0 || p > 1 would let it
  // through; the check has to catch it separately or ask for the value to lie inside the range.
  IndexTypeConfig nan{index_type::GlimraOptimized{4, std::nan("")}};
  EXPECT_EQ(check_index_parameters(nan, DistanceOperator::L2).error().message(),
            "Invalid parameters: Glimra 'precision' parameter must be between 0.0 and 1.0, got NaN");
}

TEST(VectorIndexStatements, OperatorClassesAndTheDistancesWithoutOne) {
  // The class name joins the column's data type and the distance: Halfvec with L2 gives
  // halfvec_l2_ops.
  EXPECT_EQ(vector_operator_class(DistanceOperator::L2, VectorDataType::Halfvec).value(), "halfvec_l2_ops");
  EXPECT_EQ(vector_operator_class(DistanceOperator::InnerProduct, VectorDataType::Vector).value(), "vector_ip_ops");
  EXPECT_EQ(vector_operator_class(DistanceOperator::L1, VectorDataType::Vector).value(), "vector_l1_ops");
  // Hamming and Jaccard have no class here. They must come back as an error, not as a made-up name
  // that would fail later in the server.
  EXPECT_EQ(vector_operator_class(DistanceOperator::Hamming, VectorDataType::Vector).error().message(),
            "Invalid parameters: Unknown distance operator: Hamming");
  EXPECT_EQ(vector_operator_class(DistanceOperator::Jaccard, VectorDataType::Halfvec).error().message(),
            "Invalid parameters: Unknown distance operator: Jaccard");
}

TEST(VectorIndexStatements, DoublesShortestWithoutExponent) {
  // The texts are the fewest digits that read back to the same double, written out in full: 1e-7
  // has no exponent, a third takes sixteen digits, and negative zero loses its sign.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1"},     {0.25, "0.25"}, {0.1, "0.1"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
               {-2.5, "-2.5"}, {-0.0, "0"},    {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : cases) EXPECT_EQ(format_index_double(c.v), c.text) << c.text;
  // The largest double is about 1.8e308, which takes 309 digits before the point. A fixed buffer
  // sized for ordinary numbers would be too small for it.
  const std::string largest = format_index_double(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_EQ(largest.find_first_of("e."), std::string::npos);
  // Reading the digits back must give the same double, so the long form loses nothing.
  EXPECT_EQ(std::stod(largest), std::numeric_limits<double>::max());
}

TEST(VectorIndexStatements, LongTablesGetDistinctIndexNamesWithinTheLimit) {
  EXPECT_EQ(vector_index_name("t"), "vdx_t");
  // The longest table name kept whole: 4 bytes of "vdx_" plus 59 make exactly the 63 bytes
  // allowed.
  const std::string fits(59, 'a');
  EXPECT_EQ(vector_index_name(fits), "vdx_" + fits);
  // Two 63-byte names that share their first 59 bytes: the server would cut both "vdx_" names to
  // the same 63 bytes.
  const std::string a = std::string(59, 'x') + "aaaa", b = std::string(59, 'x') + "bbbb";
  // Both names are over the limit and are equal in the part that is kept, so the difference has to
  // come from the end of the index name.
  const std::string na = vector_index_name(a), nb = vector_index_name(b);
  EXPECT_NE(na, nb);
  EXPECT_EQ(na.size(), 63u);
  // A long name keeps the first 50 bytes of the table after "vdx_", then an underscore. That is 55
  // bytes, which leaves 8 of the 63 to tell tables apart.
  EXPECT_EQ(na.substr(0, 55), "vdx_" + std::string(50, 'x') + "_");
  // The same table must give the same name on a later call, otherwise IF NOT EXISTS would not find
  // the index already made.
  EXPECT_EQ(vector_index_name(a), na);  // stable
  // A cut never splits a character: "é" is two bytes, the 50th byte would be its first.
  const std::string accented = std::string(49, 'x') + "\xC3\xA9" + std::string(20, 'y');
  // The table name has 49 + 2 + 20 = 71 bytes, so it is cut. Keeping 50 bytes would leave the lone
  // first byte of the accented letter, which is not valid UTF-8.
  const std::string n = vector_index_name(accented);
  // The cut falls back to 49 bytes, so the underscore comes one byte earlier than for a plain
  // name. The whole may then be shorter than the limit, hence the bound below instead of an exact
  // size.
  EXPECT_EQ(n.substr(0, 4 + 49 + 1), "vdx_" + std::string(49, 'x') + "_");
  EXPECT_LE(n.size(), 63u);
}

TEST(VectorIndexStatements, OptionsCompareAsJsonValuesWithNumbersByKind) {
  // Key order and spelling such as 0.50 make no difference, while array order does. An integer
  // never equals a float, so 16 and 16.0 differ, as do the text "16" and the number. A key holding
  // null is not the same as a missing key.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"type":"hnsw","m":16,"ef_construction":64})", R"({"ef_construction":64,"m":16,"type":"hnsw"})", true},
      {R"({"type":"hnsw","m":16})", R"({"type":"hnsw","m":16.0})", false},
      {R"({"m":16})", R"({"m":-16})", false},
      {R"({"p":0.5})", R"({"p":0.50})", true},
      {R"({"m":16})", R"({"m":16,"x":null})", false},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":{"b":1}})", R"({"a":{"b":1}})", true},
      {R"({"m":"16"})", R"({"m":16})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vector_index_json_equal(Value::parse(c.a), Value::parse(c.b)), c.equal) << c.a << " vs " << c.b;
  // The display form sorts the keys and drops the spaces but keeps 16.0 as a float, so two options
  // that compare unequal by number kind also look different.
  EXPECT_EQ(vector_index_display(Value::parse(R"({"type": "hnsw", "m": 16.0, "ef_construction": 64})")),
            R"({"ef_construction":64,"m":16.0,"type":"hnsw"})");
}

}  // namespace
