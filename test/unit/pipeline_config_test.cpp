// The options of pipeline steps: the enum labels, the eight step records with their stored form,
// the step chain, the final KnowledgeBase step's full options and the vector index option.
#include "pipeline/knowledge_base_config.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/step_config.hpp"
#include "pipeline/vector_index.hpp"
#include "common/json/write.hpp"
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ovra;
using Op = PipelineStepOperation;
using json::Value;

Value parse(std::string_view text) { return Value::parse(text); }

template <class T>
std::string message_of(const std::expected<T, OVRAError>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// The message the step builder shows for options of step 1.
std::string step_error(Op op, std::string_view options) {
  auto r = PipelineStepOperationConfig::from_json(op, parse(options));
  if (r) return "(read)";
  // The nested message comes without the "Invalid parameters: " that message() puts before an
  // unknown field error in the vector index rows, so the wrapped text reads "Invalid options for
  // step 1: unknown field(s) in JSON config: foo".
  return OVRAError(error::InvalidStepOptions{1, r.error().nested_message()}).message();
}

// Labels match on every character: case counts ("l2"), a trailing space counts ("L2 ") and the
// empty text is no label. The error is the same for each of them and does not say which text
// failed.
TEST(PipelineEnums, LabelsParseExactly) {
  EXPECT_EQ(parse_label<DistanceOperator>("L2"), DistanceOperator::L2);
  EXPECT_EQ(parse_label<DistanceOperator>("Cosine"), DistanceOperator::Cosine);
  EXPECT_EQ(parse_label<PipelineAutoProcessingMode>("Live"), PipelineAutoProcessingMode::Live);
  EXPECT_EQ(parse_label<PipelineStepOperation>("PdfToImage"), Op::PdfToImage);
  for (std::string_view bad : {"l2", "cosine", "L2 ", ""})
    EXPECT_EQ(parse_label<DistanceOperator>(bad).error().message(), "Matching variant not found") << bad;
  EXPECT_FALSE(parse_label<PipelineAutoProcessingMode>("live"));
  EXPECT_FALSE(parse_label<PipelineSourceType>("table"));
  EXPECT_EQ(to_string(DistanceOperator::InnerProduct), "InnerProduct");
  EXPECT_EQ(to_string(PipelineDestinationType::Empty), "Empty");
}

// In JSON a label may be a plain string or a map with the label as its key and null as its value,
// the two forms that "expected string or map" refers to. A label that does not match is answered
// with the list of choices, which parse_label does not give.
TEST(PipelineEnums, JsonLabels) {
  EXPECT_EQ(json::to_value(DistanceOperator::Hamming), "Hamming");
  EXPECT_EQ(json::from_value<DistanceOperator>(parse(R"({"Jaccard": null})")).value(), DistanceOperator::Jaccard);
  EXPECT_EQ(json::from_value<PipelineDataFormat>(parse(R"("pdf")")).error().message(),
            "unknown variant `pdf`, expected one of `Text`, `Image`, `Pdf`");
  EXPECT_EQ(json::from_value<DistanceOperator>(parse("3")).error().message(),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(json::Codec<DistanceOperator>::expecting(), "enum DistanceOperator");
}

// One configuration of every operation, with its operation, display, expected input and kinds.
struct StepCase {
  PipelineStepOperationConfig config;
  Op operation;
  std::string display;
  ExpectedInput input;
  EnvelopeType consumes, produces;
};

std::vector<StepCase> step_cases() {
  // The values are placed by position, so they depend on the order of the record's fields. The
  // chunk options inside make the round trip cover a record within a record; value() throws if
  // create ever refuses 50 and 60, which fails the test.
  SummarizeTextConfig summarize{"m", ChunkTextConfig::create(50, 60).value(), "tl;dr", std::nullopt,
                                SummarizeTextStrategy::Reduce, 4};
  // Dpi, first page and format differ from the defaults, because a field lost on the way to the
  // stored form would otherwise come back as its default and the loss would not show.
  Pdf2ImageConfig pages;
  pages.dpi = 72;
  pages.first_page = 2;
  pages.format = OutputFormat::Jpeg;
  using E = EnvelopeType;
  // KnowledgeBase takes three rows because its input follows the data format: Text consumes text,
  // while Image and Pdf both consume bytes. Those two also share the display
  // "KnowledgeBase(Image)", and among the expected values only the input description tells them
  // apart. A new operation needs a row here to be covered by the round trip.
  return {
      {ChunkTextConfig::new_with_overlap(100, 120, 10).value(), Op::ChunkText, "ChunkText", {"Text", "TEXT"}, E::Text, E::Text},
      {summarize, Op::SummarizeText, "SummarizeText", {"Text", "TEXT"}, E::Text, E::Text},
      {HtmlParseConfig{HtmlParseMethod::StructuredMarkdown}, Op::ParseHtml, "ParseHtml", {"HTML", "TEXT"}, E::Text, E::Text},
      {PdfParseConfig{false}, Op::ParsePdf, "ParsePdf", {"PDF", "BYTEA"}, E::Bytes, E::Text},
      {pages, Op::PdfToImage, "PdfToImage", {"PDF", "BYTEA"}, E::Bytes, E::Bytes},
      {PerformOcrConfig{"ocr"}, Op::PerformOcr, "PerformOcr", {"Image", "BYTEA"}, E::Bytes, E::Text},
      {KnowledgeBaseEmbeddingConfig{"m", PipelineDataFormat::Text, 5}, Op::KnowledgeBase, "KnowledgeBase(Text)",
       {"Text", "TEXT"}, E::Text, E::Vector},
      {KnowledgeBaseEmbeddingConfig{"m", PipelineDataFormat::Image, std::nullopt}, Op::KnowledgeBase,
       "KnowledgeBase(Image)", {"Image", "BYTEA"}, E::Bytes, E::Vector},
      {KnowledgeBaseEmbeddingConfig{"m", PipelineDataFormat::Pdf, std::nullopt}, Op::KnowledgeBase,
       "KnowledgeBase(Image)", {"PDF", "BYTEA"}, E::Bytes, E::Vector},
      {SemanticKBConfig{"sales", "m"}, Op::SemanticKB, "SemanticKB(sales)", {"Text", "TEXT"}, E::Text, E::Text},
  };
}

TEST(PipelineStepOperationConfig, EveryOperationRoundTripsThroughItsStoredForm) {
  for (const StepCase& c : step_cases()) {
    const std::string name = c.display;
    EXPECT_EQ(c.config.operation(), c.operation) << name;
    EXPECT_EQ(c.config.descriptive_display(), c.display);
    EXPECT_EQ(c.config.expected_input_description(), c.input) << name;
    EXPECT_EQ(c.config.input_kind(), c.consumes) << name;
    EXPECT_EQ(c.config.output_kind(), c.produces) << name;
    // The stored form goes through JSON text, as the step row keeps it.
    const std::string stored = json::compact(c.config.get_config_json());
    // The operation is passed beside the text because the stored options do not name it: those of
    // a KnowledgeBase step hold just keys such as data_format and model.
    auto back = PipelineStepOperationConfig::from_json(c.operation, parse(stored));
    ASSERT_TRUE(back) << name << ": " << stored << ": " << back.error().message();
    EXPECT_EQ(*back, c.config) << name << ": " << stored;
  }
}

TEST(PipelineStepOperationConfig, EmptyOptions) {
  // An empty object gives the default record for ParsePdf and PdfToImage. For ParsePdf this is a
  // special case, since its options demand method as soon as another option is given.
  EXPECT_EQ(PipelineStepOperationConfig::from_json(Op::ParsePdf, Value::object()).value(),
            PipelineStepOperationConfig(PdfParseConfig{}));
  EXPECT_EQ(PipelineStepOperationConfig::from_json(Op::PdfToImage, Value::object()).value(),
            PipelineStepOperationConfig(Pdf2ImageConfig{}));
  // One missing field is named at a time: SemanticKB needs both kb_name and model_name, and the
  // first is reported. With kb_name given, the strict test below gets model_name instead.
  const std::vector<std::pair<Op, std::string>> refused = {
      {Op::KnowledgeBase, "Invalid options for step 1: missing field `model`"},
      {Op::SemanticKB, "Invalid options for step 1: missing field `kb_name`"},
      {Op::SummarizeText, "Invalid options for step 1: missing field `model`"},
      {Op::PerformOcr, "Invalid options for step 1: missing field `model`"},
  };
  for (const auto& [op, message] : refused) EXPECT_EQ(step_error(op, "{}"), message) << to_string(op);
  // Not an object at all: the empty-object rule of the two is no general default.
  EXPECT_EQ(step_error(Op::PdfToImage, "null"), "Invalid options for step 1: invalid type: null, expected struct Pdf2ImageConfig");
}

TEST(PipelineStepOperationConfig, StrictReadingOfStepOptions) {
  auto dpi = PipelineStepOperationConfig::from_json(Op::PdfToImage, parse(R"({"dpi": 150})"));
  Pdf2ImageConfig at_150;
  at_150.dpi = 150;
  EXPECT_EQ(dpi.value(), PipelineStepOperationConfig(at_150));
  // Strictness reaches into nested records, and the message gives the path: a key bar inside
  // inference_config is reported as inference_config.bar. The topk row holds 2^31, one more than
  // the largest i32, which is refused and not wrapped to a negative number.
  const std::vector<std::tuple<Op, std::string, std::string>> cases = {
      {Op::PdfToImage, R"({"dpi": 150, "foo": 1})", "unknown field(s) in JSON config: foo"},
      // A KnowledgeBase step read by from_json knows nothing of the knowledge base's own keys.
      {Op::KnowledgeBase, R"({"model": "m", "data_format": "Text", "distance_operator": "L2"})",
       "unknown field(s) in JSON config: distance_operator"},
      {Op::KnowledgeBase, R"({"model": "m", "data_format": "text"})",
       "unknown variant `text`, expected one of `Text`, `Image`, `Pdf`"},
      {Op::KnowledgeBase, R"({"model": "m", "data_format": "Text", "topk": 2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {Op::SemanticKB, R"({"kb_name": "sales"})", "missing field `model_name`"},
      {Op::SummarizeText, R"({"model": "m", "inference_config": {"bar": 1}})",
       "unknown field(s) in JSON config: inference_config.bar"},
  };
  for (const auto& [op, options, message] : cases)
    EXPECT_EQ(step_error(op, options), "Invalid options for step 1: " + message) << options;
}

TEST(PipelineStepOperationConfig, KnowledgeBaseStoredForm) {
  auto image = PipelineStepOperationConfig::from_json(Op::KnowledgeBase, parse(R"({"model": "m", "data_format": "Image"})"));
  ASSERT_TRUE(image);
  // An unset topk leaves no key behind; a stored "topk": null would make the two values differ.
  EXPECT_EQ(image->get_config_json(), parse(R"({"data_format": "Image", "model": "m"})"));
  // Reading accepts more than writing produces: a null topk counts as unset, and the map form of
  // the data format equals its plain label.
  auto null_topk = PipelineStepOperationConfig::from_json(
      Op::KnowledgeBase, parse(R"({"model": "m", "data_format": {"Text": null}, "topk": null})"));
  ASSERT_TRUE(null_topk) << null_topk.error().message();
  EXPECT_EQ(null_topk.value(), PipelineStepOperationConfig(KnowledgeBaseEmbeddingConfig{"m", PipelineDataFormat::Text, {}}));
}

// Each step's output kind is held against the input kind of the step after it, so a chain of no
// steps or one has no pair to check and passes, even a lone OCR step that nothing feeds. Only the
// kinds count: PdfToImage may feed PerformOcr because both sides are Bytes.
TEST(Pipeline, MultistepChain) {
  const PipelineStepOperationConfig chunk = ChunkTextConfig::create(100, std::nullopt).value();
  const PipelineStepOperationConfig kb_text = KnowledgeBaseEmbeddingConfig{"m", PipelineDataFormat::Text, {}};
  const PipelineStepOperationConfig kb_image = KnowledgeBaseEmbeddingConfig{"m", PipelineDataFormat::Image, {}};
  const PipelineStepOperationConfig pdf = PdfParseConfig{};
  const PipelineStepOperationConfig pages = Pdf2ImageConfig{};
  const PipelineStepOperationConfig ocr = PerformOcrConfig{"o"};
  using Chain = std::vector<PipelineStepOperationConfig>;
  // An empty message stands for a valid chain. The last chain breaks at the pairs 2-3, 3-4 and
  // 4-5, as OCR gives text where page rendering wants bytes and page rendering gives bytes where
  // chunking wants text; the message names steps 2 and 3, the earliest pair.
  const std::vector<std::pair<Chain, std::string>> cases = {
      {{}, ""},
      {{kb_text}, ""},
      {{ocr}, ""},
      {{chunk, kb_text}, ""},
      {{pdf, chunk}, ""},
      {{pages, ocr}, ""},
      {{pages, kb_image}, ""},
      {{pdf, chunk, chunk, kb_text}, ""},
      {{kb_text, chunk},
       "Output type 'Vector' of the KnowledgeBase(Text) step (#1) does not match input type 'Text' of the next ChunkText "
       "step (#2)"},
      {{chunk, ocr},
       "Output type 'Text' of the ChunkText step (#1) does not match input type 'Bytes' of the next PerformOcr step (#2)"},
      {{pages, chunk},
       "Output type 'Bytes' of the PdfToImage step (#1) does not match input type 'Text' of the next ChunkText step (#2)"},
      {{chunk, kb_image},
       "Output type 'Text' of the ChunkText step (#1) does not match input type 'Bytes' of the next KnowledgeBase(Image) "
       "step (#2)"},
      // Two mismatches: only the first is reported.
      {{chunk, chunk, ocr, pages, chunk},
       "Output type 'Text' of the ChunkText step (#2) does not match input type 'Bytes' of the next PerformOcr step (#3)"},
  };
  for (const auto& [chain, message] : cases) {
    std::vector<Pipeline::ChainStep> steps;
    // The size is read before the step is added, so the numbers run 1, 2, 3 and match the "#1" and
    // "#2" in the messages.
    for (const auto& c : chain) steps.emplace_back(static_cast<std::int16_t>(steps.size() + 1), c);
    auto checked = Pipeline::validate_multistep_chain(steps);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), message) << chain.size() << " steps";
    if (!checked) {
      EXPECT_TRUE(checked.error().is<error::InvalidStepChain>());
    }
  }
}

// The vector index option: the written form of what was read, or the error's message.
std::string vector_index(std::string_view options, bool legacy = false) {
  // The two readers take different shapes: one looks for a vector_index object inside the options,
  // the legacy one reads a flat object with index_type. Both give the same record, so one written
  // form serves both tables.
  auto r = legacy ? VectorConfigParser::parse_from_legacy_format(parse(options))
                  : VectorConfigParser::parse_from_json_value(parse(options));
  return r ? json::compact(json::to_value(*r)) : r.error().message();
}

TEST(VectorIndexConfig, Readers) {
  // The type decides which keys are allowed and what is filled in: hnsw starts from m 16 and
  // ef_construction 64, ivfflat from 100 lists, while glimra_optimized has no default for
  // precision and fails without it. Unset optional settings are left out of the written form, so a
  // null ef_search vanishes. Null is not accepted everywhere: a null m is refused under hnsw yet
  // tolerated under disabled, where an m of 4 is an unknown field.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"vector_index": {"type": "hnsw"}})", R"({"ef_construction":64,"m":16,"type":"hnsw","vector_data_type":"vector"})"},
      {R"({"vector_index": {"type": "hnsw", "ef_search": null, "m": 32}})",
       R"({"ef_construction":64,"m":32,"type":"hnsw","vector_data_type":"vector"})"},
      {R"({"vector_index": {"type": "ivfflat", "vector_data_type": "halfvec"}})",
       R"({"lists":100,"type":"ivfflat","vector_data_type":"halfvec"})"},
      // Only type-checked here: a list count of 0 is refused when the index is made.
      {R"({"vector_index": {"type": "ivfflat", "lists": 0, "probes": 3}})",
       R"({"lists":0,"probes":3,"type":"ivfflat","vector_data_type":"vector"})"},
      {R"({"vector_index": {"type": "chord_hnsw", "max_connections": 8, "ml": 0.25}})",
       R"({"ef_construction":64,"m":16,"max_connections":8,"ml":0.25,"type":"chord_hnsw","vector_data_type":"vector"})"},
      {R"({"vector_index": {"type": "chord_vchordq", "lists": "[2000]", "spherical_centroids": true}})",
       R"({"lists":"[2000]","spherical_centroids":true,"type":"chord_vchordq","vector_data_type":"vector"})"},
      {R"({"vector_index": {"type": "glimra_optimized", "clusters": 8, "precision": 0.5}})",
       R"({"clusters":8,"precision":0.5,"type":"glimra_optimized","vector_data_type":"vector"})"},
      {R"({"vector_index": {"type": "disabled", "m": null}})", R"({"type":"disabled","vector_data_type":"vector"})"},
      {R"({"model": "m1"})", "Missing value: vector_index"},
      {R"([{"type": "hnsw"}])", "Missing value: vector_index"},
      {R"({"vector_index": {"m": 16}})", "missing field `type`"},
      {R"({"vector_index": {"type": "HNSW"}})",
       "unknown variant `HNSW`, expected one of `hnsw`, `ivfflat`, `chord_hnsw`, `chord_vchordq`, `glimra_optimized`, "
       "`disabled`"},
      {R"({"vector_index": {"type": 1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"vector_index": {"type": "disabled", "m": 4}})", "Invalid parameters: unknown field(s) in JSON config: m"},
      {R"({"vector_index": {"type": "hnsw", "lists": 5, "probes": 1}})",
       "Invalid parameters: unknown field(s) in JSON config: lists, probes"},
      {R"({"vector_index": {"type": "glimra_optimized", "clusters": 8}})", "missing field `precision`"},
      {R"({"vector_index": {"type": "hnsw", "m": "16"}})", R"(invalid type: string "16", expected i32)"},
      {R"({"vector_index": {"type": "hnsw", "m": null}})", "invalid type: null, expected i32"},
      {R"({"vector_index": {"type": "chord_vchordq", "lists": 100}})",
       "invalid type: integer `100`, expected a string"},
      {R"({"vector_index": {"type": "hnsw", "vector_data_type": "float"}})",
       "unknown variant `float`, expected `vector` or `halfvec`"},
      {R"({"vector_index": null})", "invalid type: null, expected struct VectorIndexConfig"},
      {R"({"vector_index": []})", "invalid type: sequence, expected struct VectorIndexConfig"},
      {R"({"vector_index": "hnsw"})", R"(invalid type: string "hnsw", expected struct VectorIndexConfig)"},
  };
  // One key can differ in type between index types: lists is a number for ivfflat but a string
  // such as "[2000]" for chord_vchordq, which refuses the number 100. Options without
  // vector_index, or with an array at the top, give "Missing value", whereas a vector_index that
  // is present but null is a type error.
  for (const auto& [options, expected] : cases) EXPECT_EQ(vector_index(options), expected) << options;
}

// One key carries two choices. "vector" and "halfvec" pick the data type and imply hnsw; "ivfflat"
// and "disabled" pick the index and imply the vector data type. Case counts, so "Vector" is as
// unsupported as "btree".
TEST(VectorIndexConfig, LegacyReader) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"index_type": "vector"})", R"({"ef_construction":64,"m":16,"type":"hnsw","vector_data_type":"vector"})"},
      {R"({"index_type": "halfvec"})", R"({"ef_construction":64,"m":16,"type":"hnsw","vector_data_type":"halfvec"})"},
      {R"({"index_type": "ivfflat"})", R"({"lists":100,"type":"ivfflat","vector_data_type":"vector"})"},
      {R"({"index_type": "disabled"})", R"({"type":"disabled","vector_data_type":"vector"})"},
      {R"({"index_type": "btree"})", "Invalid configuration: Unsupported extension: btree"},
      {R"({"index_type": "Vector"})", "Invalid configuration: Unsupported extension: Vector"},
      {R"({"index_type": "vector", "model": "m1"})", "Invalid parameters: unknown field(s) in JSON config: model"},
      {R"({})", "missing field `index_type`"},
  };
  for (const auto& [options, expected] : cases) EXPECT_EQ(vector_index(options, true), expected) << options;
  // Ties the legacy "vector" to the default-constructed record, so a change to those defaults has
  // to hold for both.
  EXPECT_EQ(VectorConfigParser::parse_from_legacy_format(parse(R"({"index_type": "vector"})")).value(), VectorIndexConfig{});
}

// The final step's options as create_pipeline resolves them before the steps are built: the full
// configuration after the legacy index type, then the stored step options; or the error's message.
std::string full_config(std::string_view options) {
  auto full = strict_from_value<KnowledgeBaseFullConfig>(parse(options));
  if (!full) return full.error().message();
  // Has to run before the record is written, since it fills vector_index from index_type in place;
  // without it the left half would show no index for legacy options.
  full->resolve_legacy_index_type();
  auto embedding = full->to_embedding_config();
  // The full record may lack a model but the embedding step may not, so that failure shows up only
  // here. The left half is still printed, which lets a row prove that the reading itself had
  // succeeded.
  if (!embedding) return json::compact(json::to_value(*full)) + " / " + embedding.error().message();
  return json::compact(json::to_value(*full)) + " / " +
         json::compact(PipelineStepOperationConfig(*embedding).get_config_json());
}

TEST(KnowledgeBaseFullConfig, ReadAndResolved) {
  // The default hnsw index as the full configuration writes it, without the vector_data_type key
  // that the vector index tests above expect.
  const std::string hnsw = R"({"ef_construction":64,"m":16,"type":"hnsw"})";
  // Left of the slash stands the full record, right of it what the step stores. Only model,
  // data_format and topk cross over; the step's own strict reader would refuse distance_operator
  // as an unknown field. A null model or vector_index counts as unset and is not written, but
  // from_kb takes no null and is false when left out. The index_type text is kept on the left even
  // after it has been resolved.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model": "m", "data_format": "Text"})",
       R"({"data_format":"Text","from_kb":false,"model":"m"} / {"data_format":"Text","model":"m"})"},
      {R"({"model": "m", "data_format": "Image", "topk": 3, "distance_operator": "Cosine"})",
       R"({"data_format":"Image","distance_operator":"Cosine","from_kb":false,"model":"m","topk":3} / )"
       R"({"data_format":"Image","model":"m","topk":3})"},
      {R"({"model": "m", "data_format": "Text", "distance_operator": {"InnerProduct": null}})",
       R"({"data_format":"Text","distance_operator":"InnerProduct","from_kb":false,"model":"m"} / )"
       R"({"data_format":"Text","model":"m"})"},
      {R"({"model": "m", "data_format": "Text", "index_type": "ivfflat"})",
       R"({"data_format":"Text","from_kb":false,"index_type":"ivfflat","model":"m","vector_index":{"lists":100,"type":"ivfflat"}})"
       R"( / {"data_format":"Text","model":"m"})"},
      {R"({"model": "m", "data_format": "Text", "index_type": "disabled"})",
       R"({"data_format":"Text","from_kb":false,"index_type":"disabled","model":"m","vector_index":{"type":"disabled"}})"
       R"( / {"data_format":"Text","model":"m"})"},
      // Not the legacy reader's table: "halfvec" and unknown texts are the plain hnsw default.
      {R"({"model": "m", "data_format": "Text", "index_type": "halfvec"})",
       R"({"data_format":"Text","from_kb":false,"index_type":"halfvec","model":"m","vector_index":)" + hnsw +
           R"(} / {"data_format":"Text","model":"m"})"},
      {R"({"model": "m", "data_format": "Text", "index_type": "IVFFLAT"})",
       R"({"data_format":"Text","from_kb":false,"index_type":"IVFFLAT","model":"m","vector_index":)" + hnsw +
           R"(} / {"data_format":"Text","model":"m"})"},
      // A given vector index wins over the legacy type and is kept as given.
      {R"({"model": "m", "data_format": "Text", "index_type": "ivfflat", "vector_index": {"type": "disabled"}})",
       R"({"data_format":"Text","from_kb":false,"index_type":"ivfflat","model":"m","vector_index":{"type":"disabled"}})"
       R"( / {"data_format":"Text","model":"m"})"},
      {R"({"model": null, "data_format": "Text", "vector_index": null, "from_kb": true})",
       R"({"data_format":"Text","from_kb":true} / Invalid parameters: 'model' is required for KnowledgeBase step)"},
      {R"({"data_format": "Text"})",
       R"({"data_format":"Text","from_kb":false} / Invalid parameters: 'model' is required for KnowledgeBase step)"},
      {R"({"model": "m", "from_kb": true})", "missing field `data_format`"},
      {R"({"model": "m", "data_format": "Text", "from_kb": null})", "invalid type: null, expected a boolean"},
      {R"({"model": "m", "data_format": "Text", "distance_operator": "cosine"})",
       "unknown variant `cosine`, expected one of `L2`, `InnerProduct`, `Cosine`, `L1`, `Hamming`, `Jaccard`"},
      {R"({"model": "m", "data_format": "Text", "topk": 1.5})", "invalid type: floating point `1.5`, expected i32"},
  };
  for (const auto& [options, expected] : cases) EXPECT_EQ(full_config(options), expected) << options;
  EXPECT_EQ(json::Codec<KnowledgeBaseFullConfig>::expecting(), "struct KnowledgeBaseFullConfig");
}

}  // namespace
