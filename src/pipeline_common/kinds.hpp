// Kinds shared by the pipeline code and the error type: what a batch carries, and the data format
// of a pipeline.
#pragma once

#include <string_view>

namespace ovra {

// The kind of an envelope's items.
enum class EnvelopeType { Text, Bytes, Vector };

constexpr std::string_view to_string(EnvelopeType t) {
  switch (t) {
    case EnvelopeType::Text:
      return "Text";
    case EnvelopeType::Bytes:
      return "Bytes";
    case EnvelopeType::Vector:
      break;
  }
  return "Vector";
}

// The data format of a pipeline's source; its labels are the SQL enum's.
enum class PipelineDataFormat { Text, Image, Pdf };

constexpr std::string_view to_string(PipelineDataFormat f) {
  switch (f) {
    case PipelineDataFormat::Text:
      return "Text";
    case PipelineDataFormat::Image:
      return "Image";
    case PipelineDataFormat::Pdf:
      break;
  }
  return "Pdf";
}

}  // namespace ovra
