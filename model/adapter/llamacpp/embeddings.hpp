// Text embeddings from a GGUF model run by llama.cpp in the server process: each text decoded alone,
// as one sequence, and pooled by llama.cpp. A call makes one context and clears its memory between
// texts: the vectors are those of a fresh context per text, without paying for one per text.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/adapter/llamacpp/context.hpp"
#include "model/adapter/llamacpp/llama_api.hpp"
#include "model/adapter/llamacpp/model_source.hpp"
#include "model/capability/adapters.hpp"
#include "model/config/local_configs.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ovra::adapter::llamacpp {

class LlamaCppEmbeddingSession;

class LlamaCppEmbeddingAdapter final : public model::TextEncoderAdapter {
 public:
  static model::ModelResult<std::unique_ptr<LlamaCppEmbeddingAdapter>> create(model::Model model);

  LlamaCppEmbeddingAdapter(LoadedModel model, std::uint32_t n_ctx, model::LlamaCppPooling pooling, bool normalize)
      : model_(std::move(model)), n_ctx_(n_ctx), pooling_(pooling), normalize_(normalize) {}

  model::ModelResult<std::size_t> dims() const override;
  // The work of one call, as encode_batch does it.
  class LlamaCppEmbeddingSession session() const;
  // Queries are embedded as documents are.
  model::ModelResult<std::vector<model::Embedding>> encode_batch(std::span<const std::string_view> texts) const override;

 private:
  LoadedModel model_;
  std::uint32_t n_ctx_;
  model::LlamaCppPooling pooling_;
  bool normalize_;
};

// The work of one call: its context, made for the first text; per text the tokens, one decode and
// the pooled vector, with nothing left in the context's memory for the next.
class LlamaCppEmbeddingSession {
 public:
  LlamaCppEmbeddingSession(const llama_model& model, std::uint32_t n_ctx, model::LlamaCppPooling pooling,
                           bool normalize)
      : model_(model), n_ctx_(n_ctx), pooling_(pooling), normalize_(normalize) {}
  model::ModelResult<model::Embedding> embed(std::string_view text);
  // The parameters of each text's context.
  llama_context_params context_params() const;
  const llama_model& model() const noexcept { return model_; }

 private:
  const llama_model& model_;
  std::uint32_t n_ctx_;
  model::LlamaCppPooling pooling_;
  bool normalize_;
  std::unique_ptr<llama_context, ContextFree> ctx_;
};

}  // namespace ovra::adapter::llamacpp
