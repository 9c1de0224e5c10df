// The assembler over the provider registry: a provider's builder for the wanted capability, or the
// mismatch error when it has none (unknown providers included).
#include "model/assembler/model_assembler.hpp"

#include "model/adapter/prompt_injected/prompt_injected.hpp"
#include "model/assembler/provider.hpp"

namespace ovra::model {

namespace {

// Maps a wanted capability to a new adapter by finding the provider by name and calling the
// builder stored in its descriptor. The capability arrives as a pointer to member, so one template
// serves five of the six getters, each passing the ModelType that the error names. An unknown
// provider and a null builder end in the same mismatch error. The tooled getter has its own path,
// since it can fall back on the plain language adapter.
template <class I>
ModelResult<std::unique_ptr<I>> assemble(Builder<I> ProviderDescriptor::*capability, Model model, ModelType kind) {
  const ProviderDescriptor* provider = find_provider(model.provider);
  if (provider && provider->*capability) return (provider->*capability)(std::move(model));
  // Reached only when the builder branch did not return, so the record has not been moved from and
  // its provider name is still there to take.
  return std::unexpected(ModelError::adapter_type_mismatch(std::move(model.provider), kind));
}

}  // namespace

ModelResult<std::unique_ptr<TextEncoderAdapter>> ModelAssembler::get_text_encoder_adapter(Model model) {
  return assemble(&ProviderDescriptor::text_encoder, std::move(model), ModelType::TextEncoder);
}

ModelResult<std::unique_ptr<ImageEncoderAdapter>> ModelAssembler::get_image_encoder_adapter(Model model) {
  return assemble(&ProviderDescriptor::image_encoder, std::move(model), ModelType::ImageEncoder);
}

ModelResult<std::unique_ptr<LanguageAdapter>> ModelAssembler::get_language_adapter(Model model) {
  return assemble(&ProviderDescriptor::language, std::move(model), ModelType::Language);
}

ModelResult<std::unique_ptr<TooledLanguageAdapter>> ModelAssembler::get_tooled_language_adapter(Model model) {
  const ProviderDescriptor* provider = find_provider(model.provider);
  if (provider && provider->tooled) return provider->tooled(std::move(model));
  // The record is still whole here, as only the branch above moves it. The second lookup inside
  // this call also handles the unknown provider.
  auto language = get_language_adapter(std::move(model));
  if (!language) return std::unexpected(std::move(language.error()));
  // The wrapper takes ownership of the language adapter.
  return std::make_unique<PromptInjectedTooledLanguageAdapter>(std::move(*language));
}

ModelResult<std::unique_ptr<RerankingAdapter>> ModelAssembler::get_reranking_adapter(Model model) {
  return assemble(&ProviderDescriptor::reranking, std::move(model), ModelType::Reranking);
}

ModelResult<std::unique_ptr<OcrAdapter>> ModelAssembler::get_ocr_adapter(Model model) {
  return assemble(&ProviderDescriptor::ocr, std::move(model), ModelType::Ocr);
}

}  // namespace ovra::model
