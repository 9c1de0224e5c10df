// The typed options of a pipeline step, PipelineStepOperationConfig: one variant per operation over
// the operation's configuration record, read strictly from the step's options and written back as
// the form a step row stores; and the two records that belong to steps alone, the embedding part of
// a KnowledgeBase step and the options of a SemanticKB step. Server-free but for validate_model.
#pragma once

#include "chunk/config.hpp"
#include "common/json/record.hpp"
#include "error.hpp"
#include "model/config/model.hpp"
#include "ocr/ocr.hpp"
#include "parse_html/parse_html.hpp"
#include "pdf/parse.hpp"
#include "pdf/render.hpp"
#include "pipeline_common/kinds.hpp"
#include "summarize/config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ovra {

// How a KnowledgeBase step embeds; what the knowledge base itself is lives in the registry.
struct KnowledgeBaseEmbeddingConfig {
  std::string model;
  PipelineDataFormat data_format = PipelineDataFormat::Text;
  // Read back only by the listing views; retrieval takes its own.
  std::optional<std::int32_t> topk;

  static auto json_record() {
    using C = KnowledgeBaseEmbeddingConfig;
    return json::record("KnowledgeBaseEmbeddingConfig", json::required("model", &C::model),
                        json::required("data_format", &C::data_format), json::field("topk", &C::topk));
  }

  // The registry's model, once it was assembled as the encoder of the data format (text for Text,
  // image for Image; Pdf is refused after the lookup). The encoder is built outside the model cache
  // and dropped at once. Defined with the registry access (validate_model.cpp).
  std::expected<model::Model, OVRAError> validate_model() const;

  bool operator==(const KnowledgeBaseEmbeddingConfig&) const = default;
};

// The step of a semantic knowledge base's own pipeline.
struct SemanticKBConfig {
  std::string kb_name;
  std::string model_name;

  static auto json_record() {
    return json::record("SemanticKBConfig", json::required("kb_name", &SemanticKBConfig::kb_name),
                        json::required("model_name", &SemanticKBConfig::model_name));
  }

  bool operator==(const SemanticKBConfig&) const = default;
};

// What a first step expects of a table source's data column: the content, and "TEXT" or "BYTEA".
struct ExpectedInput {
  std::string_view description;
  std::string_view sql_type;
  bool operator==(const ExpectedInput&) const = default;
};

// The alternatives stand in their own order, not the SQL enum's: a configuration and its operation
// are matched by name only (operation()).
class PipelineStepOperationConfig {
 public:
  using Variant = std::variant<ChunkTextConfig, SummarizeTextConfig, HtmlParseConfig, PdfParseConfig, Pdf2ImageConfig,
                               PerformOcrConfig, KnowledgeBaseEmbeddingConfig, SemanticKBConfig>;

  template <class C>
    requires std::is_constructible_v<Variant, C&&>
  PipelineStepOperationConfig(C&& config) : config_(std::forward<C>(config)) {}

  // `options` read strictly as the operation's record. ParsePdf and PdfToImage take `{}` as their
  // defaults; every other record reads `{}` like any other object, so its required keys are missing.
  static std::expected<PipelineStepOperationConfig, OVRAError> from_json(PipelineStepOperation operation,
                                                                         json::Value options);

  // The stored form: the record written by its own writer, which from_json reads back to an equal
  // configuration.
  json::Value get_config_json() const;

  PipelineStepOperation operation() const;
  // The operation's label, except "KnowledgeBase(Text)" or "KnowledgeBase(Image)" (for Image and
  // Pdf) and "SemanticKB(<kb_name>)".
  std::string descriptive_display() const;
  ExpectedInput expected_input_description() const;
  EnvelopeType input_kind() const;
  EnvelopeType output_kind() const;

  const Variant& variant() const noexcept { return config_; }
  bool operator==(const PipelineStepOperationConfig&) const = default;

 private:
  Variant config_;
};

}  // namespace ovra
