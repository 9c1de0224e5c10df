// The one factory of the model layer: a registry record and a wanted capability in, an owned
// adapter of that capability out. A provider without the capability, known or not, is
// "Provider '{}' does not support {} operations. This operation requires a {} model."
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/capability/tooled.hpp"
#include "model/config/model.hpp"

#include <memory>

namespace ovra::model {

// Every operation consumes the record: it goes to the adapter's constructor or is dropped with the
// error. No state: each call builds a new adapter.
struct ModelAssembler {
  ModelAssembler() = delete;

  static ModelResult<std::unique_ptr<TextEncoderAdapter>> get_text_encoder_adapter(Model model);
  static ModelResult<std::unique_ptr<ImageEncoderAdapter>> get_image_encoder_adapter(Model model);
  static ModelResult<std::unique_ptr<LanguageAdapter>> get_language_adapter(Model model);
  // Native tool calling where the provider has it, the dummy's script, else the language adapter
  // wrapped in prompt-injected tool calling (a provider without text generation fails as language).
  static ModelResult<std::unique_ptr<TooledLanguageAdapter>> get_tooled_language_adapter(Model model);
  static ModelResult<std::unique_ptr<RerankingAdapter>> get_reranking_adapter(Model model);
  static ModelResult<std::unique_ptr<OcrAdapter>> get_ocr_adapter(Model model);
};

}  // namespace ovra::model
