// GGUF models through llama.cpp: embeddings, and generation with tool calling of its own.
#include "model/assembler/provider.hpp"
#include "model/adapter/llamacpp/embeddings.hpp"
#include "model/adapter/llamacpp/generate.hpp"
#include "model/adapter/llamacpp/tool_calling.hpp"
#include "model/config/local_configs.hpp"

namespace ovra::model {

namespace {
// Tool calling over the model's own generation adapter.
ModelResult<std::unique_ptr<TooledLanguageAdapter>> tooled_generate(Model model) {
  // The generation adapter is created first because tool calling only wraps it; if creation fails,
  // its error is passed on unchanged and no wrapper is built.
  auto inner = ::ovra::adapter::llamacpp::LlamaCppGenerateAdapter::create(std::move(model));
  if (!inner) return std::unexpected(std::move(inner.error()));
  // The wrapper takes over the inner adapter through a unique_ptr to the language interface, so
  // the two share one lifetime.
  return std::make_unique<::ovra::adapter::llamacpp::LlamaCppToolCallingAdapter>(std::move(*inner));
}
}  // namespace

std::span<const ProviderDescriptor> llamacpp_providers() {
  // Static because the returned span only points at the rows: a plain local array would be gone
  // once the function returned. The table is built on the first call and reused by later ones.
  static const ProviderDescriptor rows[] = {
      {.name = "llamacpp_embeddings",
       .description = "Local text embeddings via llama.cpp (GGUF format).",
       .functions = model_function::text_embeddings,
       .text_encoder = build<TextEncoderAdapter, ::ovra::adapter::llamacpp::LlamaCppEmbeddingAdapter>,
       .read_options = read_as<&LlamaCppEmbeddingConfig::from_configuration>},
      {.name = "llamacpp_generate",
       .description = "Local LLM inference via llama.cpp (GGUF format).",
       .functions = model_function::text_completion,
       .language = build<LanguageAdapter, ::ovra::adapter::llamacpp::LlamaCppGenerateAdapter>,
       .tooled = tooled_generate,
       .read_options = read_as<&LlamaCppGenerateConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
