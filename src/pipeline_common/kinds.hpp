// Kinds shared by the pipeline code and the error type: what a batch carries, and the vocabularies
// of pipelines (pipeline_common/enums.hpp).
#pragma once

#include "pipeline_common/enums.hpp"

#include <string_view>

namespace ovra {

// The kind of an envelope's items, which is also what a step consumes and produces.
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

}  // namespace ovra
