// NVIDIA NIM services: CLIP, reranking and PaddleOCR.
#include "model/adapter/nim/nim_clip.hpp"
#include "model/adapter/nim/nim_paddle_ocr.hpp"
#include "model/adapter/nim/nim_reranking.hpp"
#include "model/assembler/provider.hpp"
#include "model/config/remote_configs.hpp"

namespace ovra::model {

std::span<const ProviderDescriptor> nim_providers() {
  // The function lists are static like the rows that use them, so they last as long as the table
  // does.
  static constexpr std::string_view reranking[] = {"ovra-openai-reranking"};
  static constexpr std::string_view ocr[] = {"ovra-nim-ocr"};
  // The span returned below only refers to this table, so it must outlive the call. The CLIP row
  // fills two builder fields with the same class, once per interface, because it serves texts and
  // images; the other rows fill one. A field left out keeps its default value, so a new capability
  // needs its own builder entry here.
  static const ProviderDescriptor rows[] = {
      {.name = "nim_clip",
       .description = "Vision/text model, ideal for encoding text and images, runs on NVIDIA NIM.",
       .functions = model_function::text_image_embeddings,
       .text_encoder = build<TextEncoderAdapter, NimClipAdapter>,
       .image_encoder = build<ImageEncoderAdapter, NimClipAdapter>,
       .read_options = read_as<&NimClipConfig::from_configuration>},
      {.name = "nim_reranking",
       .description = "Reranking model, runs on NVIDIA NIM.",
       .functions = reranking,
       .reranking = build<RerankingAdapter, NimRerankingAdapter>,
       .read_options = read_as<&NimRerankingConfig::from_configuration>},
      {.name = "nim_paddle_ocr",
       .description = "Paddle OCR model, ideal for optical character recognition, runs on NVIDIA NIM.",
       .functions = ocr,
       .ocr = build<OcrAdapter, NimPaddleOcrAdapter>,
       .read_options = read_as<&NimOcrConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
