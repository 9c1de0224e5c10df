// The capability kinds of models, with the names that messages show.
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <string_view>

namespace ovra::model {

enum class ModelType : std::uint8_t { TextEncoder, ImageEncoder, Language, Reranking, Ocr };

constexpr std::string_view display_name(ModelType type) noexcept {
  switch (type) {
    case ModelType::TextEncoder: return "text embedding";
    case ModelType::ImageEncoder: return "image embedding";
    case ModelType::Language: return "language";
    case ModelType::Reranking: return "reranking";
    case ModelType::Ocr: return "OCR";
  }
  return "";
}

}  // namespace ovra::model
