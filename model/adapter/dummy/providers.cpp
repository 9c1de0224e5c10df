// Provider `dummy`: fake data for every capability but reranking, and scripted tool calling.
#include "model/adapter/dummy/dummy.hpp"
#include "model/assembler/provider.hpp"

namespace ovra::model {

std::span<const ProviderDescriptor> dummy_providers() {
  static const ProviderDescriptor rows[] = {
      {.name = "dummy",
       .description = "Provides fake data, ideal for testing.",
       .functions = model_function::none,
       .text_encoder = build<TextEncoderAdapter, DummyAdapter>,
       .image_encoder = build<ImageEncoderAdapter, DummyAdapter>,
       .language = build<LanguageAdapter, DummyAdapter>,
       .tooled = build<TooledLanguageAdapter, DummyAdapter>,
       .ocr = build<OcrAdapter, DummyAdapter>},
  };
  return rows;
}

}  // namespace ovra::model
