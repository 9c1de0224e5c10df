// One provider of the model layer: its name (also the name of its registry server), its description
// and model-function tags, a builder for each capability it has, and the reader of its options.
// Each adapter family declares its providers in its own folder (adapter/<family>/providers.cpp) and
// the build gathers the families, so adding a provider edits no central file.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/record.hpp"
#include "model/capability/adapters.hpp"
#include "model/capability/tooled.hpp"
#include "model/config/model.hpp"

#include <expected>
#include <format>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace ovra::model {

template <class I>
using Builder = ModelResult<std::unique_ptr<I>> (*)(Model);

// Reads a model's options as the provider does and writes the record back, defaults included.
using OptionsReader = std::expected<json::Value, ModelError> (*)(const json::Value&);

struct ProviderDescriptor {
  std::string_view name;
  std::optional<std::string_view> description = std::nullopt;                 // none: no description entry
  std::optional<std::span<const std::string_view>> functions = std::nullopt;  // none: no model-function entry
  Builder<TextEncoderAdapter> text_encoder = nullptr;
  Builder<ImageEncoderAdapter> image_encoder = nullptr;
  Builder<LanguageAdapter> language = nullptr;
  // Tool calling of the provider's own; without it, tools go through prompt injection over
  // `language`.
  Builder<TooledLanguageAdapter> tooled = nullptr;
  Builder<RerankingAdapter> reranking = nullptr;
  Builder<OcrAdapter> ocr = nullptr;
  OptionsReader read_options = nullptr;
};

// The model-function tags that providers share.
namespace model_function {
inline constexpr std::string_view text_embeddings[] = {"ovra-openai-text-embeddings"};
inline constexpr std::string_view text_completion[] = {"ovra-openai-text-completion"};
inline constexpr std::string_view text_image_embeddings[] = {"ovra-openai-text-image-embeddings"};
inline constexpr std::span<const std::string_view> none;
}  // namespace model_function

// Builds adapter A with `Make` and hands it out as interface I.
template <class I, ModelLifecycleManager A, ModelResult<std::unique_ptr<A>> (*Make)(Model) = &A::create>
ModelResult<std::unique_ptr<I>> build(Model model) {
  auto adapter = Make(std::move(model));
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return std::unique_ptr<I>(std::move(*adapter));
}

// A provider with this capability whose adapter is not part of this build yet.
template <class I>
ModelResult<std::unique_ptr<I>> not_available(Model model) {
  return std::unexpected(ModelError(std::format("Provider '{}' is not available in this build", model.provider)));
}

// The options reader of a configuration record's constructor `From`.
template <auto From>
std::expected<json::Value, ModelError> read_as(const json::Value& options) {
  auto record = From(options);
  if (!record) return std::unexpected(ModelError(std::move(record).error()));
  return json::to_value(*record);
}

// Every provider of this build, family by family. Built on first use, read-only after.
std::span<const ProviderDescriptor> providers();

// The provider of exactly this name (case-sensitive), or none.
const ProviderDescriptor* find_provider(std::string_view name);

}  // namespace ovra::model
