// NVIDIA NIM services: CLIP, reranking and PaddleOCR.
#include "model/adapter/nim/nim_reranking.hpp"
#include "model/assembler/provider.hpp"
#include "model/config/remote_configs.hpp"

namespace ovra::model {

std::span<const ProviderDescriptor> nim_providers() {
  static constexpr std::string_view reranking[] = {"ovra-openai-reranking"};
  static constexpr std::string_view ocr[] = {"ovra-nim-ocr"};
  static const ProviderDescriptor rows[] = {
      {.name = "nim_clip",
       .description = "Vision/text model, ideal for encoding text and images, runs on NVIDIA NIM.",
       .functions = model_function::text_image_embeddings,
       .text_encoder = not_available<TextEncoderAdapter>,
       .image_encoder = not_available<ImageEncoderAdapter>,
       .read_options = read_as<&NimClipConfig::from_configuration>},
      {.name = "nim_reranking",
       .description = "Reranking model, runs on NVIDIA NIM.",
       .functions = reranking,
       .reranking = build<RerankingAdapter, NimRerankingAdapter>,
       .read_options = read_as<&NimRerankingConfig::from_configuration>},
      {.name = "nim_paddle_ocr",
       .description = "Paddle OCR model, ideal for optical character recognition, runs on NVIDIA NIM.",
       .functions = ocr,
       .ocr = not_available<OcrAdapter>,
       .read_options = read_as<&NimOcrConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
