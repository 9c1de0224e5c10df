/*
 * Converts a pipeline step between its operation label, its JSON options and a typed variant, and
 * derives the step's properties from the variant. Reading picks the record type by the operation;
 * from then on the alternative held is the sole record of which operation it is, so label and
 * options cannot disagree. Display text, expected input and the input and output kinds are all
 * computed from that alternative, with a KnowledgeBase step also depending on its data format. A
 * new operation needs an entry in each overload set and a decision in each switch.
 */
#include "pipeline/step_config.hpp"

#include "options.hpp"

#include <format>

namespace ovra {
namespace {

using Op = PipelineStepOperation;

// One overload per variant alternative; the argument serves only to select it and its value is not
// looked at. An alternative without an overload makes the visit in operation() fail to compile.
constexpr Op operation_of(const ChunkTextConfig&) { return Op::ChunkText; }
constexpr Op operation_of(const SummarizeTextConfig&) { return Op::SummarizeText; }
constexpr Op operation_of(const HtmlParseConfig&) { return Op::ParseHtml; }
constexpr Op operation_of(const PdfParseConfig&) { return Op::ParsePdf; }
constexpr Op operation_of(const Pdf2ImageConfig&) { return Op::PdfToImage; }
constexpr Op operation_of(const PerformOcrConfig&) { return Op::PerformOcr; }
constexpr Op operation_of(const KnowledgeBaseEmbeddingConfig&) { return Op::KnowledgeBase; }
constexpr Op operation_of(const SemanticKBConfig&) { return Op::SemanticKB; }

json::Value written(const ChunkTextConfig& c) { return c.to_json(); }
json::Value written(const SummarizeTextConfig& c) { return c.to_json(); }
json::Value written(const HtmlParseConfig& c) { return c.to_json(); }
json::Value written(const PdfParseConfig& c) { return c.to_json(); }
json::Value written(const Pdf2ImageConfig& c) { return c.to_json(); }
json::Value written(const PerformOcrConfig& c) { return c.to_json(); }
// The last two records have no to_json of their own and are written through the field list in
// their json_record; the overloads hide that difference from get_config_json.
json::Value written(const KnowledgeBaseEmbeddingConfig& c) { return json::to_value(c); }
json::Value written(const SemanticKBConfig& c) { return json::to_value(c); }

// Lifts a typed read into the variant and passes a read error on unchanged, so each case of
// from_json stays a single call.
template <class C>
std::expected<PipelineStepOperationConfig, OVRAError> as_step(std::expected<C, OVRAError> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return PipelineStepOperationConfig(std::move(*read));
}

// False for both Image and Pdf, so callers treat those two alike.
bool reads_text(PipelineDataFormat f) { return f == PipelineDataFormat::Text; }

}  // namespace

std::expected<PipelineStepOperationConfig, OVRAError> PipelineStepOperationConfig::from_json(Op operation,
                                                                                           json::Value options) {
  switch (operation) {
    case Op::ChunkText:
      return as_step(strict_from_value<ChunkTextConfig>(options));
    case Op::SummarizeText:
      return as_step(strict_from_value<SummarizeTextConfig>(options));
    case Op::ParseHtml:
      return as_step(strict_from_value<HtmlParseConfig>(options));
    case Op::ParsePdf:
      return as_step(strict_from_value_or_default<PdfParseConfig>(options));
    case Op::PerformOcr:
      return as_step(strict_from_value<PerformOcrConfig>(options));
    case Op::KnowledgeBase:
      return as_step(strict_from_value<KnowledgeBaseEmbeddingConfig>(options));
    case Op::PdfToImage:
      // Only an empty object takes this path. Null, an array or an object with any key goes to the
      // strict reader, so a misshapen value is not silently replaced by the defaults.
      if (options.is_object() && options.empty()) return PipelineStepOperationConfig(Pdf2ImageConfig{});
      return as_step(strict_from_value<Pdf2ImageConfig>(options));
    // Leaves the switch for the return below it, which also gives the function a result after the
    // last case. With no default label, the compiler can warn when a new operation is not handled.
    case Op::SemanticKB:
      break;
  }
  return as_step(strict_from_value<SemanticKBConfig>(options));
}

json::Value PipelineStepOperationConfig::get_config_json() const {
  return std::visit([](const auto& c) { return written(c); }, config_);
}

PipelineStepOperation PipelineStepOperationConfig::operation() const {
  // The label comes from the alternative's type, not from its index, so reordering the variant
  // does not change it.
  return std::visit([](const auto& c) { return operation_of(c); }, config_);
}

std::string PipelineStepOperationConfig::descriptive_display() const {
  if (const auto* kb = std::get_if<KnowledgeBaseEmbeddingConfig>(&config_))
    return reads_text(kb->data_format) ? "KnowledgeBase(Text)" : "KnowledgeBase(Image)";
  if (const auto* skb = std::get_if<SemanticKBConfig>(&config_)) return std::format("SemanticKB({})", skb->kb_name);
  return std::string(to_string(operation()));
}

ExpectedInput PipelineStepOperationConfig::expected_input_description() const {
  // The type strings have to agree with input_kind: "TEXT" where it says Text and "BYTEA" where it
  // says Bytes. They are also what assert_source_column_compatible compares the source column
  // against.
  switch (operation()) {
    case Op::ParseHtml:
      return {"HTML", "TEXT"};
    case Op::ParsePdf:
    case Op::PdfToImage:
      return {"PDF", "BYTEA"};
    case Op::PerformOcr:
      return {"Image", "BYTEA"};
    case Op::KnowledgeBase:
      // The get cannot throw, because operation() was derived from the same alternative. An Image
      // step therefore asks for BYTEA, a Text step for TEXT.
      switch (std::get<KnowledgeBaseEmbeddingConfig>(config_).data_format) {
        case PipelineDataFormat::Text:
          return {"Text", "TEXT"};
        case PipelineDataFormat::Image:
          return {"Image", "BYTEA"};
        case PipelineDataFormat::Pdf:
          return {"PDF", "BYTEA"};
      }
      break;
    case Op::ChunkText:
    case Op::SummarizeText:
    case Op::SemanticKB:
      break;
  }
  return {"Text", "TEXT"};
}

// The operation alone decides, except for KnowledgeBase, where any format but Text arrives as
// bytes.
EnvelopeType PipelineStepOperationConfig::input_kind() const {
  switch (operation()) {
    case Op::ParsePdf:
    case Op::PerformOcr:
    case Op::PdfToImage:
      return EnvelopeType::Bytes;
    case Op::KnowledgeBase:
      return reads_text(std::get<KnowledgeBaseEmbeddingConfig>(config_).data_format) ? EnvelopeType::Text
                                                                                     : EnvelopeType::Bytes;
    case Op::ChunkText:
    case Op::SummarizeText:
    case Op::ParseHtml:
    case Op::SemanticKB:
      break;
  }
  return EnvelopeType::Text;
}

// Depends on the operation only. ParsePdf takes bytes and gives text, while PdfToImage takes bytes
// and gives bytes, so its output suits a step that reads images, such as PerformOcr.
EnvelopeType PipelineStepOperationConfig::output_kind() const {
  switch (operation()) {
    case Op::KnowledgeBase:
      return EnvelopeType::Vector;
    case Op::PdfToImage:
      return EnvelopeType::Bytes;
    case Op::ChunkText:
    case Op::SummarizeText:
    case Op::ParseHtml:
    case Op::ParsePdf:
    case Op::PerformOcr:
    case Op::SemanticKB:
      break;
  }
  return EnvelopeType::Text;
}

}  // namespace ovra
