// Text embeddings from any service that speaks the OpenAI embeddings API (OpenAI, NVIDIA NIM,
// OpenRouter or a given URL).
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/remote_configs.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

class EmbeddingsAdapter final : public TextEncoderAdapter {
 public:
  // embeddings, openai_embeddings
  static ModelResult<std::unique_ptr<EmbeddingsAdapter>> create(Model model);
  static ModelResult<std::unique_ptr<EmbeddingsAdapter>> instantiate_nim(Model model);
  static ModelResult<std::unique_ptr<EmbeddingsAdapter>> instantiate_openrouter(Model model);

  explicit EmbeddingsAdapter(EmbeddingsConfig config) : config_(std::move(config)) {}

  // One real request on every call.
  ModelResult<std::size_t> dims() const override;
  ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const override;
  ModelResult<std::vector<Embedding>> encode_query_batch(std::span<const std::string_view> texts) const override;

  // {"input", "input_type" when given, "model"}.
  static std::string build_request_body(const std::string& model, const std::optional<std::string>& input_type,
                                        std::span<const std::string_view> texts);

 private:
  ModelResult<std::vector<Embedding>> embed(std::span<const std::string_view> texts,
                                            const std::optional<std::string>& input_type) const;
  EmbeddingsConfig config_;
};

}  // namespace ovra::model
