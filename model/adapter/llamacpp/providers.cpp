// GGUF models through llama.cpp: embeddings, and generation with tool calling of its own.
#include "model/assembler/provider.hpp"
#include "model/adapter/llamacpp/embeddings.hpp"
#include "model/config/local_configs.hpp"

namespace ovra::model {

std::span<const ProviderDescriptor> llamacpp_providers() {
  static const ProviderDescriptor rows[] = {
      {.name = "llamacpp_embeddings",
       .description = "Local text embeddings via llama.cpp (GGUF format).",
       .functions = model_function::text_embeddings,
       .text_encoder = build<TextEncoderAdapter, ::ovra::adapter::llamacpp::LlamaCppEmbeddingAdapter>,
       .read_options = read_as<&LlamaCppEmbeddingConfig::from_configuration>},
      {.name = "llamacpp_generate",
       .description = "Local LLM inference via llama.cpp (GGUF format).",
       .functions = model_function::text_completion,
       .language = not_available<LanguageAdapter>,
       .tooled = not_available<TooledLanguageAdapter>,
       .read_options = read_as<&LlamaCppGenerateConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
