// The provider tables: one row per provider and capability, compared in order, exactly. Each
// adapter brings its own rows: a provider whose adapter is not built yet holds `not_available`
// until then, and its adapter replaces that with `build<Interface, Adapter>` (or names the
// adapter's own constructor, as in `build<TextEncoderAdapter, EmbeddingsAdapter,
// &EmbeddingsAdapter::instantiate_nim>`).
#include "lifecycle/model_assembler.hpp"

#include "adapter/dummy.hpp"
#include "adapter/prompt_injected.hpp"

#include <format>
#include <string_view>

namespace ovra::model {

namespace {

// Chooses the code that builds an adapter by looking up the model's provider name in the table of
// the wanted capability. The getters pass their table to assemble, which moves the model into the
// matching row's function or reports a type mismatch. That function either builds the adapter and
// returns it as the interface, or says that the provider is not available. Tool calling has a
// second way: a provider without a row of its own gets its plain language adapter wrapped. The
// tables are constant, so lookups share no changing state.
template <class I>
using Build = ModelResult<std::unique_ptr<I>> (*)(Model);

template <class I>
struct Row {
  // A view, not a copy: the name must outlive the table, as string literals do.
  std::string_view provider;
  // A plain function pointer, which is why the constructor to use is a template argument of
  // `build` and not a captured value.
  Build<I> build;
};

// Builds adapter A with `Make` and hands it out as interface I.
template <class I, ModelLifecycleManager A, ModelResult<std::unique_ptr<A>> (*Make)(Model) = &A::create>
ModelResult<std::unique_ptr<I>> build(Model model) {
  // The model is given up here; after a failure only the adapter's error is left to pass on.
  auto adapter = Make(std::move(model));
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return std::unique_ptr<I>(std::move(*adapter));
}

// A known provider whose adapter is not part of this build yet.
template <class I>
ModelResult<std::unique_ptr<I>> not_available(Model model) {
  // Worded apart from the mismatch error of assemble: here the provider has a row for this
  // capability, there it has none.
  return std::unexpected(
      ModelError(std::format("Provider '{}' is not available in this build", model.provider)));
}

// Names are matched whole, so "embeddings" does not catch "nim_embeddings". A provider with
// several capabilities needs a row in each table: "nim_clip" stands here and among the image
// encoders.
const Row<TextEncoderAdapter> text_encoder_rows[] = {
    {"dummy", build<TextEncoderAdapter, DummyAdapter>},
    {"hf_tei", not_available<TextEncoderAdapter>},
    {"t5_local", not_available<TextEncoderAdapter>},
    {"nim_clip", not_available<TextEncoderAdapter>},
    {"bert_local", not_available<TextEncoderAdapter>},
    {"embeddings", not_available<TextEncoderAdapter>},
    {"clip_local", not_available<TextEncoderAdapter>},
    {"nim_embeddings", not_available<TextEncoderAdapter>},
    {"openai_embeddings", not_available<TextEncoderAdapter>},
    {"llamacpp_embeddings", not_available<TextEncoderAdapter>},
    {"openrouter_embeddings", not_available<TextEncoderAdapter>},
};

const Row<ImageEncoderAdapter> image_encoder_rows[] = {
    {"dummy", build<ImageEncoderAdapter, DummyAdapter>},
    {"nim_clip", not_available<ImageEncoderAdapter>},
    {"clip_local", not_available<ImageEncoderAdapter>},
};

const Row<LanguageAdapter> language_rows[] = {
    {"dummy", build<LanguageAdapter, DummyAdapter>},
    {"gemini", not_available<LanguageAdapter>},
    {"t5_local", not_available<LanguageAdapter>},
    {"completions", not_available<LanguageAdapter>},
    {"nim_completions", not_available<LanguageAdapter>},
    {"openrouter_chat", not_available<LanguageAdapter>},
    {"llamacpp_generate", not_available<LanguageAdapter>},
    {"openai_completions", not_available<LanguageAdapter>},
    {"llama_instruct_local", not_available<LanguageAdapter>},
};

// Providers with tool calling of their own; every other one goes through prompt injection.
const Row<TooledLanguageAdapter> tooled_rows[] = {
    {"llamacpp_generate", not_available<TooledLanguageAdapter>},
    {"dummy", build<TooledLanguageAdapter, DummyAdapter>},
};

// There is no "dummy" row here, so asking for a dummy reranker ends in the type mismatch error.
const Row<RerankingAdapter> reranking_rows[] = {
    {"hf_tei_reranking", not_available<RerankingAdapter>},
    {"nim_reranking", not_available<RerankingAdapter>},
};

const Row<OcrAdapter> ocr_rows[] = {
    {"dummy", build<OcrAdapter, DummyAdapter>},
    {"nim_paddle_ocr", not_available<OcrAdapter>},
};

template <class I, std::size_t N>
ModelResult<std::unique_ptr<I>> assemble(const Row<I> (&rows)[N], Model model, ModelType kind) {
  // The first equal name wins, so a second row with the same name in one table would never be
  // reached.
  for (const Row<I>& row : rows)
    if (row.provider == model.provider) return row.build(std::move(model));
  // `kind` plays no part in the search; it only tells the error which capability was asked for.
  return std::unexpected(ModelError::adapter_type_mismatch(std::move(model.provider), kind));
}

}  // namespace

ModelResult<std::unique_ptr<TextEncoderAdapter>> ModelAssembler::get_text_encoder_adapter(Model model) {
  return assemble(text_encoder_rows, std::move(model), ModelType::TextEncoder);
}

ModelResult<std::unique_ptr<ImageEncoderAdapter>> ModelAssembler::get_image_encoder_adapter(Model model) {
  return assemble(image_encoder_rows, std::move(model), ModelType::ImageEncoder);
}

ModelResult<std::unique_ptr<LanguageAdapter>> ModelAssembler::get_language_adapter(Model model) {
  return assemble(language_rows, std::move(model), ModelType::Language);
}

ModelResult<std::unique_ptr<TooledLanguageAdapter>> ModelAssembler::get_tooled_language_adapter(Model model) {
  for (const Row<TooledLanguageAdapter>& row : tooled_rows)
    if (row.provider == model.provider) return row.build(std::move(model));
  // The model is still whole here, since the loop moves it only when it returns. A provider
  // unknown to both tables, or not available as a language adapter, fails with the error of the
  // language lookup, so a mismatch names ModelType::Language.
  auto language = get_language_adapter(std::move(model));
  if (!language) return std::unexpected(std::move(language.error()));
  // The wrapper takes over the language adapter, so the caller has a single object to own.
  return std::make_unique<PromptInjectedTooledLanguageAdapter>(std::move(*language));
}

ModelResult<std::unique_ptr<RerankingAdapter>> ModelAssembler::get_reranking_adapter(Model model) {
  return assemble(reranking_rows, std::move(model), ModelType::Reranking);
}

ModelResult<std::unique_ptr<OcrAdapter>> ModelAssembler::get_ocr_adapter(Model model) {
  return assemble(ocr_rows, std::move(model), ModelType::Ocr);
}

}  // namespace ovra::model
