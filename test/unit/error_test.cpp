// Every message of OVRAError, its nested message, cause and conversions.
#include "error.hpp"
#include "common/json/strict.hpp"
#include "options.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace ovra;
namespace e = ovra::error;

// One row for each kind of error and its exact text, built through the implicit conversions to
// OVRAError. The message checks alone would not notice an alternative without a row, so the test
// also collects the variant index of each row and compares the number of distinct indexes with the
// size of the variant. An alternative added without a row here fails the test.
TEST(OVRAError, EveryMessage) {
  // Some alternatives have several rows because their text depends on their content: SpiError has
  // four, FromUtf8Error, HtmlParseError and PdfParsingError two each. The 56 rows therefore cover
  // 50 alternatives. The initializer list copies its elements into the vector, so OVRAError has to
  // stay copyable.
  const std::vector<std::pair<OVRAError, std::string>> cases = {
      {e::Generic{"plain text"}, "plain text"},
      {e::MissingValue{"model"}, "Missing value: model"},
      {e::InvalidConfig{"x"}, "Invalid config: x"},
      {e::WrongSourceType{}, "Wrong / unexpected data source for knowledge_base"},
      {e::ModelRegistryNullValue{"url"}, "Model registry value for `url` is null"},
      {e::WrongDataFormat{"csv"}, "Unsupported data format for knowledge_base: csv"},
      {e::NullError{"key"}, "unexpected null received (key)"},
      {e::EmptyTupTable{"check the id"}, "Query returned no data. Hint: check the id"},
      {e::StringParse{"c", "bad"}, "Unable to parse column as string c: bad"},
      {e::RegistryNullValue{"name"}, "Registry value for column `name` is null"},
      {e::InvalidConfiguration{"y"}, "Invalid configuration: y"},
      {e::NoSteps{"p"}, "Pipeline has no steps: p"},
      {e::PdfRenderError{"z"}, "PDF render error: z"},
      {e::QueryReturnedNull{"q"}, "Query returned NULL: q"},
      {e::TypeMismatch{EnvelopeType::Text, EnvelopeType::Vector}, "Expected envelope of type Text, but found Vector"},
      {e::InvalidEnvelopeTypeForTask{"Bytes"}, "invalid envelope type passed to task: Bytes"},
      {e::InvalidStepChain{"ChunkText", "KnowledgeBase", 1, 2, "Text", "Bytes"},
       "Output type 'Text' of the ChunkText step (#1) does not match input type 'Bytes' of the next KnowledgeBase step (#2)"},
      {e::InvalidParameters{"p"}, "Invalid parameters: p"},
      {e::ToolError{"t"}, "Tool error: t"},
      {e::UnsupportedDestination{"Embeddings", "Volume", 7, 3}, "Embeddings: Volume destinations unsupported for pipeline 7, step #3"},
      {e::NoSuchModel{"Missing model url", "m1"}, "Missing model url: m1"},
      {e::NoResult{}, "The model did not output a result, this should not happen"},
      {e::UnsupportedVolumeSourceLiveAutoProcessing{}, "Live processing is not supported if the pipeline source is a volume"},
      {e::UnsupportedVolumeDestinationLiveAutoProcessing{"p"},
       "Live processing is not supported if the destination is a volume. The destination of pipeline p is a volume."},
      {e::PipelineStepNotFound{"p"}, "Unable to find steps for pipeline: p"},
      {e::UnsupportedDataFormat{PipelineDataFormat::Pdf}, "Embedding is not supported for the data format `Pdf`"},
      {e::ModelNameNotFound{"m"}, "Model not found: m"},
      {e::KnowledgeBaseNotFound{"kb"}, "Knowledge base not found: kb"},
      {e::InvalidStepOptions{2, "inner"}, "Invalid options for step 2: inner"},
      {e::MissingStep{{2, 4}}, "Steps must be defined in a consecutive order. Missing steps: [2, 4]"},
      {e::PipelineNameTooLong{},
       "The pipeline name is too long. Maximum length is 46 characters to accommodate intermediate step table names."},
      {e::DestinationTableAlreadyExists{"s.t"},
       "The destination table 's.t' already exists. Please choose a different name or delete the existing table."},
      {e::StateTableAlreadyExists{"s.t"},
       "The state table 's.t' already exists. If this is a leftover from a previous installation, you can drop it with: "
       "DROP TABLE s.t;"},
      {e::MissingSource{"s.t"},
       "The source 's.t' cannot be found. Make sure the table/volume exists with appropriate permissions."},
      {e::MissingSourcePrivileges{"s.t"},
       "The source 's.t' cannot be accessed with the current user. Make sure the table/volume exists with appropriate "
       "permissions."},
      {e::MissingTableColumn{"body", "s.t"}, "A column 'body' does not exist on table 's.t'."},
      {e::PipelineSourceTypeMismatch{"prepared message"}, "prepared message"},
      {json::Error::missing_field("model"), "missing field `model`"},
      {AnyError("outer", std::make_shared<const AnyError>("inner")), "outer"},
      {pg::SpiError::invalid_position(), "SpiTupleTable positioned before the start or after the end"},
      {pg::SpiError::result("SPI_ERROR_NOATTRIBUTE"), "SPI error: SPI_ERROR_NOATTRIBUTE"},
      {pg::SpiError::argument_count(2, 1), "Argument count mismatch (expected 2, got 1)"},
      {pg::SpiError::no_tuple_table(), "The active `SPI_tuptable` is NULL"},
      {text::FromUtf8Error{3, 2}, "invalid utf-8 sequence of 2 bytes from index 3"},
      {text::FromUtf8Error{5, std::nullopt}, "incomplete utf-8 byte sequence from index 5"},
      {ObjectStoreError{"Object at location x not found", nullptr}, "Object at location x not found"},
      {model::ModelError("Model not found: m"), "Model not found: m"},
      {model::ModelServerError(runtime::egress::EgressError::invalid_url("u")), "invalid url: u"},
      {HtmlRenderError{HtmlRenderError::Kind::TooNarrow, nullptr}, "Output width not wide enough."},
      {HtmlParseError{{HtmlRenderError::Kind::InvalidCss, nullptr}}, "Invalid CSS"},
      {HtmlParseError{{HtmlRenderError::Kind::TooLarge, nullptr}}, "the rendered text exceeds 1 GB"},
      {PdfParseError{"xref damaged"}, "PDF reader (poppler) error: xref damaged"},
      {PdfParsingError{PdfParseError{"xref damaged"}}, "PDF reader (poppler) error: xref damaged"},
      {PdfParsingError{std::vector<PdfParsingError::PageFailure>{{"a", {1, 3}}, {"b", {2}}}},
       "Some pages could not be parsed:\n- 'a' on pages: [1, 3]\n- 'b' on pages: [2]\n"},
      {e::CreatePipeline{"p", "boom"}, "An error occurred creating pipeline 'p': boom"},
      {e::ManualExecution{"p", "boom"}, "An error occurred manually executing pipeline 'p': boom"},
  };
  // A set, so that rows sharing an alternative count once; a plain row count would hide a missing
  // alternative behind a doubled one.
  std::set<std::size_t> variants;
  for (const auto& [error, message] : cases) {
    // The debug form is printed on failure because a message does not identify its row: "PDF
    // reader (poppler) error: xref damaged" is the text of two different alternatives.
    EXPECT_EQ(error.message(), message) << error.debug();
    variants.insert(error.variant().index());
  }
  // Proves coverage: fewer distinct indexes than alternatives means that some alternative has no
  // row above.
  EXPECT_EQ(variants.size(), std::variant_size_v<OVRAError::Variant>);
  // The literal pins the size as well, so adding or removing an alternative needs a deliberate
  // edit here besides the row in the table.
  EXPECT_EQ(std::variant_size_v<OVRAError::Variant>, 50u);
}

// For the four alternatives checked first, nested_message() gives the payload without the prefix
// that message() puts before it. ModelNameNotFound also carries a single string but keeps its full
// message, so the stripping depends on the alternative and not on the shape of its payload.
TEST(OVRAError, NestedMessage) {
  EXPECT_EQ(OVRAError(e::InvalidConfig{"x"}).nested_message(), "x");
  EXPECT_EQ(OVRAError(e::InvalidConfiguration{"x"}).nested_message(), "x");
  EXPECT_EQ(OVRAError(e::InvalidEnvelopeTypeForTask{"x"}).nested_message(), "x");
  EXPECT_EQ(OVRAError(e::InvalidParameters{"x"}).nested_message(), "x");
  EXPECT_EQ(OVRAError(e::ModelNameNotFound{"m"}).nested_message(), "Model not found: m");
  // A rejected second step: the bare inner text behind the step's own prefix.
  OVRAError inner = e::InvalidParameters{"unknown field(s) in JSON config: x"};
  // With inner.message() in place of the nested form, the text would carry two prefixes: "Invalid
  // options for step 2: Invalid parameters: unknown field(s) in JSON config: x".
  EXPECT_EQ(OVRAError(e::InvalidStepOptions{2, inner.nested_message()}).message(),
            "Invalid options for step 2: unknown field(s) in JSON config: x");
}

// source() skips the wrapped error, whose text message() already gives, and returns what caused
// that error, or null when there is no cause to report.
TEST(OVRAError, SourceIsTheWrappedErrorsCause) {
  EXPECT_EQ(OVRAError(model::ModelError("no cause")).source(), nullptr);
  // One shared cause put behind several wrappers below, so each check differs only in the wrapper
  // around it.
  auto io = std::make_shared<const AnyError>("connection reset");
  auto src = OVRAError(model::ModelError(model::IoError("download failed", io))).source();
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->message(), "connection reset");
  EXPECT_EQ(OVRAError(AnyError("outer", io)).source()->message(), "connection reset");
  EXPECT_EQ(OVRAError(HtmlRenderError{HtmlRenderError::Kind::Io, io}).source()->message(), "connection reset");
  // The same cause as in the Io case, yet nothing is reported: whether a render error exposes its
  // cause depends on its kind, not on the pointer being set.
  EXPECT_EQ(OVRAError(HtmlRenderError{HtmlRenderError::Kind::Unknown, io}).source(), nullptr);
  // Here the wrapped parse error itself is the source. Its text equals the message of the outer
  // error, so code that prints the message and then the chain of sources shows this text twice.
  EXPECT_EQ(OVRAError(PdfParsingError{PdfParseError{"x"}}).source()->message(), "PDF reader (poppler) error: x");
  EXPECT_EQ(OVRAError(e::ModelNameNotFound{"m"}).source(), nullptr);
}

// The debug form follows the shape of the payload: a bare name without fields, parentheses around
// a single unnamed value, braces with field names for several. The conversions must lose neither
// the message nor the cause.
TEST(OVRAError, DebugFormAndConversions) {
  EXPECT_EQ(OVRAError(e::NoResult{}).debug(), "NoResult");
  // Quotes inside the payload are escaped, so the end of the string stays recognisable in the
  // output.
  EXPECT_EQ(OVRAError(e::Generic{"a \"b\""}).debug(), R"(Generic("a \"b\""))");
  EXPECT_EQ(OVRAError(e::MissingTableColumn{"c", "t"}).debug(), R"(MissingTableColumn { column: "c", table: "t" })");

  // The conversion keeps the full message with its prefix, not the nested form.
  json::Error j = OVRAError(e::InvalidConfiguration{"chunk_overlap must be below chunk_size"}).into_json_error();
  EXPECT_EQ(j.message(), "Invalid configuration: chunk_overlap must be below chunk_size");
  // Both levels survive the conversion: "m" stays the message and "c" stays reachable as its
  // source.
  AnyError any = OVRAError(model::ModelError(model::IoError("m", std::make_shared<const AnyError>("c")))).into_any_error();
  EXPECT_EQ(any.message(), "m");
  EXPECT_EQ(any.source()->message(), "c");

  // A JSON error from text carries its position; one from an in-memory value does not.
  json::Error positioned("expected value");
  positioned.set_position(1, 7);
  EXPECT_EQ(OVRAError(positioned).message(), "expected value at line 1 column 7");
}

// The smallest record for strict reading: "size" is the one known key, and it is optional, so an
// empty object is valid input too.
struct Opt {
  std::optional<std::uint32_t> size;
  static auto json_record() { return json::record("Opt", json::field("size", &Opt::size)); }
};

// Strict reading fails in two ways that callers can tell apart: a value of the wrong type gives
// JsonError, while keys the record does not know give InvalidParameters.
TEST(OVRAError, StrictOptionsBecomeJsonErrorOrInvalidParameters) {
  // This input has both faults, a string for "size" and the unknown key "x". The type error wins,
  // so unknown keys are reported just for input that otherwise fits the record.
  auto bad_type = strict_from_value<Opt>(json::Value::parse(R"({"size": "big", "x": 1})"));
  ASSERT_FALSE(bad_type);
  EXPECT_TRUE(bad_type.error().is<e::JsonError>());
  auto unknown = strict_from_value<Opt>(json::Value::parse(R"({"y": 1, "x": 1})"));
  ASSERT_FALSE(unknown);
  // All unknown keys are named in one message, in the order x, y although the input has y first.
  EXPECT_EQ(unknown.error().message(), "Invalid parameters: unknown field(s) in JSON config: x, y");
  EXPECT_EQ(unknown.error().nested_message(), "unknown field(s) in JSON config: x, y");
  // The empty object has neither an unknown key nor a bad type, so the variant with a default
  // accepts it.
  EXPECT_TRUE(strict_from_value_or_default<Opt>(json::Value::object()));
}

}  // namespace
