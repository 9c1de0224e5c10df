// Semantic knowledge bases without a server: vector text, the index option, definition texts.
#include "common/json/text.hpp"
#include "common/semantic_kb/semantic_kb.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

using namespace ovra::semantic_kb;

// Components are joined by bare commas and written without an exponent even for 1e-7. A whole
// number has no decimal point, so 1.0f gives 1, and negative zero keeps its sign. An empty vector
// gives [], and non-finite values are spelled out instead of being refused.
TEST(SemanticKbFormatVector, ShortestFixedForms) {
  struct Case {
    std::vector<float> values;
    const char* text;
  };
  const Case cases[] = {
      {{0.5f, -1.0f, 0.25f}, "[0.5,-1,0.25]"},
      {{1.0f, -0.125f}, "[1,-0.125]"},
      {{1e-7f}, "[0.0000001]"},
      {{-0.0f}, "[-0]"},
      {{0.1f}, "[0.1]"},
      // As many characters as any form that reads back; the exact digits, not padding zeros.
      {{FLT_MAX}, "[340282346638528859811704183484516925440]"},
      {{}, "[]"},
      {{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()},
       "[NaN,inf,-inf]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_vector(c.values), c.text);
}

TEST(SemanticKbFormatVector, EveryComponentReadsBackExactly) {
  // These values strain the digits and the exponent range: the smallest normal and subnormal
  // floats, one close to the largest, and small magnitudes that need many leading zeros in fixed
  // form.
  const std::vector<float> values{FLT_MIN, FLT_TRUE_MIN, FLT_EPSILON, 3.4028e38f, 1.17549e-38f, 123456.789f, -2.5e-12f};
  std::string text = format_vector(values);
  // A finite number could hold an e only as its exponent mark, so one search over the whole text
  // shows that every component is in fixed form.
  ASSERT_EQ(text.find('e'), std::string::npos) << text;
  ASSERT_EQ(text.front(), '[');
  // Starts just past the opening bracket; each round then leaves pos just past a separator.
  std::size_t pos = 1;
  for (float v : values) {
    // Commas end all components but the last, which ends at the closing bracket.
    std::size_t end = text.find_first_of(",]", pos);
    float back = 0;
    // Parsed straight into a float, so there is no second rounding from a double to disturb the
    // comparison.
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + end, back);
    ASSERT_EQ(ec, std::errc{}) << text.substr(pos, end - pos);
    // Exact equality is intended: a tolerance would hide digits lost in the text.
    EXPECT_EQ(back, v) << text.substr(pos, end - pos);
    pos = end + 1;
  }
}

// Folds each result into one string so that the table can compare successes and failures alike: a
// parse failure, an error prefixed with its kind, or the accepted config written back as JSON.
std::string read_outcome(const char* text) {
  auto value = ovra::json::parse(text);
  if (!value) return "parse error";
  auto r = read_vector_index(*value);
  if (!r) return (r.error().is_json_error() ? "json: " : "params: ") + r.error().message();
  // Writing the config back shows the defaults that reading filled in: {} comes out as hnsw with m
  // 16 and ef_construction 64.
  auto written = ovra::json::to_value(*r);
  return written.dump();
}

// A missing type means hnsw, and the other keys are judged against the chosen type. So lists is
// accepted for ivfflat but reported as unknown when it stands without a type. The integer
// 2147483648 is one past the largest i32, so it fails as a value, while -1 fits and passes.
TEST(SemanticKbVectorIndex, StrictReading) {
  struct Case {
    const char* input;
    const char* outcome;
  };
  const Case cases[] = {
      {"{}", R"({"ef_construction":64,"m":16,"type":"hnsw"})"},
      {R"({"m": 8})", R"({"ef_construction":64,"m":8,"type":"hnsw"})"},
      {R"({"type": "ivfflat"})", R"({"lists":100,"type":"ivfflat"})"},
      {R"({"type": "ivfflat", "lists": 10})", R"({"lists":10,"type":"ivfflat"})"},
      {R"({"type": "disabled"})", R"({"type":"disabled"})"},
      {"null", "json: invalid type: null, expected struct SemanticKbVectorIndexConfig"},
      {"[]", "json: invalid type: sequence, expected struct SemanticKbVectorIndexConfig"},
      {R"({"type": "hnsw", "lists": 10})", "params: unknown field(s) in JSON config: lists"},
      {R"({"type": "disabled", "m": 8})", "params: unknown field(s) in JSON config: m"},
      {R"({"lists": 10, "zz": 1})", "params: unknown field(s) in JSON config: lists, zz"},
      {R"({"type": "flat"})", "json: unknown variant `flat`, expected one of `hnsw`, `ivfflat`, `disabled`"},
      {R"({"type": 1})", "json: invalid type: integer `1`, expected variant identifier"},
      {R"({"m": "8"})", "json: invalid type: string \"8\", expected i32"},
      {R"({"type": "ivfflat", "lists": 2147483648})",
       "json: invalid value: integer `2147483648`, expected i32"},
      // Ranges are the index method's to check.
      {R"({"m": -1})", R"({"ef_construction":64,"m":-1,"type":"hnsw"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.input), c.outcome) << c.input;
}

// A column definition is the dotted path, the column name again, its type, then NOT NULL and
// DEFAULT where they apply. An empty default expression adds no DEFAULT clause. Names go in as
// they are, without quotes, even when they hold a space.
TEST(SemanticKbDefinitions, RelationsAndColumns) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {relation_definition("sales", "products", EntityType::Table), "sales.products table"},
      {relation_definition("Sales", "My View", EntityType::View), "Sales.My View view"},
      {column_definition("sales", "products", "price", "numeric(10,2)", false, "0.00"),
       "sales.products.price price numeric(10,2) DEFAULT 0.00"},
      // identity: not null, no default expression
      {column_definition("s", "t", "id", "bigint", true, ""), "s.t.id id bigint NOT NULL"},
      // generated column: its expression is the default
      {column_definition("s", "t", "total", "integer", false, "(a + b)"), "s.t.total total integer DEFAULT (a + b)"},
      // serial: NOT NULL comes before DEFAULT
      {column_definition("sales", "products", "id", "integer", true, "nextval('sales.products_id_seq'::regclass)"),
       "sales.products.id id integer NOT NULL DEFAULT nextval('sales.products_id_seq'::regclass)"},
      {column_definition("s", "t", "tags", "character varying(40)[]", false, ""), "s.t.tags tags character varying(40)[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  auto e = relation_entry("s", "t", EntityType::View, "a view");
  EXPECT_EQ(e.definition, "s.t view");
  // An entry for a whole relation has no column name, and its comment is kept apart from the
  // definition text.
  EXPECT_FALSE(e.column_name);
  EXPECT_EQ(e.comment, "a view");
}

TEST(SemanticKbConfig, LabelsAndNames) {
  EXPECT_EQ(auto_processing_from_label("Live"), AutoProcessing::Live);
  EXPECT_EQ(auto_processing_from_label("Background"), AutoProcessing::Background);
  // Labels match exactly, including case and trailing spaces. Any of these other texts gives
  // Disabled, not an error.
  for (const char* other : {"Disabled", "live", "", "Live "})
    EXPECT_EQ(auto_processing_from_label(other), AutoProcessing::Disabled) << other;
  EXPECT_EQ(entity_type_label(EntityType::Column), "Column");
  EXPECT_EQ(entity_type_label(EntityType::Alias), "Alias");

  // PostgreSQL cuts identifiers at 63 bytes by default. The longest allowed name must fill that
  // limit exactly once the index name is built around it, so lengthening the added text means
  // lowering max_kb_name_bytes.
  const std::string longest(max_kb_name_bytes, 'k');
  EXPECT_EQ(vector_index_name(longest).size(), 63u);
  // The quotes inside the name are neither doubled nor wrapped: this is the bare name, not a
  // quoted SQL identifier.
  EXPECT_EQ(metadata_table_name("My \"KB\""), "schema_metadata_My \"KB\"");
  EXPECT_EQ(background_pipeline_name("kb"), "_semantic_kb_kb");
}

}  // namespace
