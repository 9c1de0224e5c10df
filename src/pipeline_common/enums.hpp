// The closed vocabularies of pipelines: one label table per enum, in the order of the SQL enum of
// the same name in schema ovra (which decides sorting in SQL), with the text form, the exact parse
// and the JSON form. Server-free; the SQL side is pipeline_common/enum_sql.hpp.
#pragma once

#include "common/json/record.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

namespace ovra {

enum class PipelineDataFormat { Text, Image, Pdf };
enum class PipelineSourceType { Table, Volume, Empty };
enum class PipelineDestinationType { Table, Volume, Empty };
enum class PipelineAutoProcessingMode { Live, Background, Disabled };
enum class PipelineStepOperation {
  ChunkText,
  SummarizeText,
  ParseHtml,
  ParsePdf,
  PerformOcr,
  KnowledgeBase,
  PdfToImage,
  SemanticKB
};
enum class DistanceOperator { L2, InnerProduct, Cosine, L1, Hamming, Jaccard };

// The SQL type's name as the install script writes it, and the labels indexed by enumerator.
template <class E>
struct EnumLabels;

template <>
struct EnumLabels<PipelineDataFormat> {
  static constexpr std::string_view type = "PipelineDataFormat";
  static constexpr std::array<std::string_view, 3> labels{"Text", "Image", "Pdf"};
};
template <>
struct EnumLabels<PipelineSourceType> {
  static constexpr std::string_view type = "PipelineSourceType";
  static constexpr std::array<std::string_view, 3> labels{"Table", "Volume", "Empty"};
};
template <>
struct EnumLabels<PipelineDestinationType> {
  static constexpr std::string_view type = "PipelineDestinationType";
  static constexpr std::array<std::string_view, 3> labels{"Table", "Volume", "Empty"};
};
template <>
struct EnumLabels<PipelineAutoProcessingMode> {
  static constexpr std::string_view type = "PipelineAutoProcessingMode";
  static constexpr std::array<std::string_view, 3> labels{"Live", "Background", "Disabled"};
};
template <>
struct EnumLabels<PipelineStepOperation> {
  static constexpr std::string_view type = "PipelineStepOperation";
  static constexpr std::array<std::string_view, 8> labels{"ChunkText",     "SummarizeText", "ParseHtml",
                                                          "ParsePdf",      "PerformOcr",    "KnowledgeBase",
                                                          "PdfToImage",    "SemanticKB"};
};
template <>
struct EnumLabels<DistanceOperator> {
  static constexpr std::string_view type = "DistanceOperator";
  static constexpr std::array<std::string_view, 6> labels{"L2", "InnerProduct", "Cosine", "L1", "Hamming", "Jaccard"};
};

template <class E>
concept LabelledEnum = std::is_enum_v<E> && requires { EnumLabels<E>::labels; };

template <LabelledEnum E>
constexpr std::string_view to_string(E e) {
  return EnumLabels<E>::labels[static_cast<std::size_t>(std::to_underlying(e))];
}

// Every value of E in declaration order.
template <LabelledEnum E>
constexpr auto all_values() {
  std::array<E, EnumLabels<E>::labels.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

// A text that is no label of the enum; callers name the column or argument it came from.
struct EnumParseError {
  static constexpr std::string_view text = "Matching variant not found";
  std::string message() const { return std::string(text); }
};

// Exact and case-sensitive: "l2" and "L2 " are no DistanceOperator.
template <LabelledEnum E>
constexpr std::expected<E, EnumParseError> parse_label(std::string_view text) {
  for (E e : all_values<E>())
    if (to_string(e) == text) return e;
  return std::unexpected(EnumParseError{});
}

// The pgvector operator that orders by this distance, always three characters.
constexpr std::string_view distance_operator_to_sql(DistanceOperator op) {
  constexpr std::array<std::string_view, 6> operators{"<->", "<#>", "<=>", "<+>", "<~>", "<%>"};
  return operators[static_cast<std::size_t>(std::to_underlying(op))];
}

// JSON: the label as a string (or {"Label": null}); the reader's expectation is "enum " + the type.
template <LabelledEnum E>
json::Enum<E> json_enum(E) {
  json::Enum<E> out{EnumLabels<E>::type, {}};
  for (E e : all_values<E>()) out.variants.emplace_back(e, to_string(e));
  return out;
}

}  // namespace ovra
