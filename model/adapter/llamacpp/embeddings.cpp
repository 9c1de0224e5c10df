/*
 * Turns texts into vectors with a GGUF model: the adapter owns the loaded model, and encode_batch
 * runs its texts in order through one session. For each text the session checks the context length
 * against the model, makes or clears its context, tokenizes, decodes the tokens as one batch and
 * copies out the vector pooled for sequence 0. The first text that fails ends the call, and the
 * vectors made before it are dropped.
 */
#include "model/adapter/llamacpp/embeddings.hpp"

#include "model/adapter/llamacpp/context.hpp"
#include "model/adapter/llamacpp/error.hpp"
#include "model/adapter/llamacpp/llama_api.hpp"
#include "model/embedding/math.hpp"
#include "runtime/host/hooks.hpp"
#include "model/tensor/ggml_runtime.hpp"
#include "runtime/threading/library_threads.hpp"

#include <algorithm>
#include <climits>
#include <format>
#include <limits>

namespace ovra::adapter::llamacpp {

using model::Embedding;
using model::LlamaCppPooling;
using model::ModelError;
using model::ModelResult;

namespace {

// Frees the batch however the text ends.
class Batch {
 public:
  // The 0 asks for token ids rather than input embeddings, and the 1 for one sequence slot per
  // token, so seq_id[i][0] is the only slot that may be written.
  explicit Batch(std::int32_t capacity) : batch_(llama().batch_init(capacity, 0, 1)), capacity_(capacity) {}
  ~Batch() { llama().batch_free(batch_); }
  // The llama_batch holds raw pointers to its arrays; a copied Batch would free them a second
  // time.
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Every token in sequence 0, each with its output requested.
  ModelResult<void> add_sequence(std::span<const llama_token> tokens) {
    // The check comes before the first write, so a refused sequence leaves the batch as it was.
    // With a capacity of 512 and 500 tokens held, 12 more fit and 13 are refused.
    if (tokens.size() > static_cast<std::size_t>(capacity_ - batch_.n_tokens))
      return std::unexpected(LlamaCppError::tokenization(
          std::format("batch of {} tokens cannot take {} more", capacity_, tokens.size())));
    for (llama_token t : tokens) {
      const std::int32_t i = batch_.n_tokens++;
      batch_.token[i] = t;
      // The position is the index in the whole batch, so a second call would continue sequence 0
      // rather than start again at 0.
      batch_.pos[i] = i;
      batch_.n_seq_id[i] = 1;
      batch_.seq_id[i][0] = 0;
      batch_.logits[i] = 1;
    }
    return {};
  }
  const llama_batch& get() const noexcept { return batch_; }

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

enum llama_pooling_type pooling_type(LlamaCppPooling p) {
  switch (p) {
    case LlamaCppPooling::None: return LLAMA_POOLING_TYPE_NONE;
    case LlamaCppPooling::Mean: return LLAMA_POOLING_TYPE_MEAN;
    case LlamaCppPooling::Cls: return LLAMA_POOLING_TYPE_CLS;
    case LlamaCppPooling::Last: return LLAMA_POOLING_TYPE_LAST;
    case LlamaCppPooling::Unspecified: break;
  }
  // Unspecified lands here and leaves the choice to the pooling type in the GGUF metadata.
  return LLAMA_POOLING_TYPE_UNSPECIFIED;
}

}  // namespace

// Options are parsed before the model is opened, so a bad option costs no load. The context length
// is only passed on here; embed compares it with what the model was trained for.
ModelResult<std::unique_ptr<LlamaCppEmbeddingAdapter>> LlamaCppEmbeddingAdapter::create(model::Model m) {
  auto config = model::LlamaCppEmbeddingConfig::from_configuration(std::move(m.options));
  if (!config) return std::unexpected(std::move(config).error());
  auto loaded = open_gguf_model("llamacpp_embeddings", config->source);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::make_unique<LlamaCppEmbeddingAdapter>(std::move(*loaded), config->n_ctx, config->pooling,
                                                    config->normalize);
}

ModelResult<std::size_t> LlamaCppEmbeddingAdapter::dims() const {
  // The pooled vector has the width of the output projection where the model has one.
  const std::int32_t n = llama().model_n_embd_out(model_.model.get());
  // Cast unchecked, a width of -1 would become a huge size_t.
  if (n < 0) return std::unexpected(LlamaCppError::embedding_extraction("model reports a negative embedding dimension"));
  return static_cast<std::size_t>(n);
}

// Gives one vector per text, in the order of the texts. An empty span yields an empty vector
// without making a context, since the session waits for its first text.
ModelResult<std::vector<Embedding>> LlamaCppEmbeddingAdapter::encode_batch(std::span<const std::string_view> texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  LlamaCppEmbeddingSession one = session();
  for (std::string_view text : texts) {
    auto v = one.embed(text);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// The session keeps a reference to the adapter's model, so the adapter must outlive it.
LlamaCppEmbeddingSession LlamaCppEmbeddingAdapter::session() const {
  return LlamaCppEmbeddingSession(*model_.model, n_ctx_, pooling_, normalize_);
}

llama_context_params LlamaCppEmbeddingSession::context_params() const {
  llama_context_params params = base_context_params(n_ctx_);
  // The physical batch must hold a whole text, because pooling works over the full sequence: at
  // 512, a text of 600 tokens would be split in two.
  params.n_ubatch = n_ctx_;
  params.embeddings = true;
  params.pooling_type = pooling_type(pooling_);
  return params;
}

ModelResult<Embedding> LlamaCppEmbeddingSession::embed(std::string_view text) {
  // A negative trained length becomes 0 here; cast directly it would wrap to about four billion
  // and let through nearly every n_ctx.
  const std::int32_t trained = llama().model_n_ctx_train(&model_);
  if (auto ok = check_n_ctx(n_ctx_, static_cast<std::uint32_t>(std::max(trained, 0))); !ok)
    return std::unexpected(std::move(ok.error()));

  // Threads that llama.cpp and ggml start inherit this thread's mask; the server's signals must
  // keep reaching its own thread only.
  model::tensor::AllSignalsBlocked block;
  // Clearing happens at the start of a text, not at its end, so one that failed midway leaves
  // nothing behind for the next. Positions start at 0 for each text and would otherwise meet those
  // of the previous one.
  if (!ctx_) {
    ctx_.reset(llama().init_from_model(const_cast<llama_model*>(&model_), context_params()));
    if (!ctx_) return std::unexpected(LlamaCppError::context_create(n_ctx_, "null result from llama cpp"));
  } else if (llama_memory_t memory = llama().get_memory(ctx_.get())) {
    // The previous text's positions; an encoder-only model keeps none.
    llama().memory_clear(memory, true);
  }
  llama_context* ctx = ctx_.get();

  auto tokens = tokenize(llama().model_get_vocab(&model_), text, n_ctx_);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // Must come before add_sequence: above the limit, tokenize reports just the count and not the
  // ids. With n_ctx 512, a text of 512 tokens passes and one of 513 is refused.
  if (tokens->count > n_ctx_) return std::unexpected(LlamaCppError::prompt_too_long(tokens->count, n_ctx_));

  Batch batch(static_cast<std::int32_t>(std::min<std::uint32_t>(n_ctx_, std::numeric_limits<std::int32_t>::max())));
  if (auto added = batch.add_sequence(tokens->ids); !added) return std::unexpected(std::move(added.error()));
  // Positive codes count as failures too, such as 2 for a decode ended by the abort callback.
  if (const std::int32_t rc = llama().decode(ctx, batch.get()); rc != 0)
    return std::unexpected(
        LlamaCppError::context_create(n_ctx_, std::format("embedding decode failed: {}", decode_failure(rc))));

  const float* pooled = llama().get_embeddings_seq(ctx, 0);
  if (!pooled) {
    // Asks the context, not pooling_, because an unspecified option may have been resolved to NONE
    // by the model's metadata.
    if (llama().pooling_type(ctx) == LLAMA_POOLING_TYPE_NONE) return std::unexpected(LlamaCppError::pooling_none());
    return std::unexpected(LlamaCppError::embedding_extraction("no pooled embedding for sequence 0"));
  }
  const std::int32_t width = llama().model_n_embd_out(&model_);
  if (width < 0)
    return std::unexpected(LlamaCppError::embedding_extraction("model reports a negative embedding dimension"));
  // The pooled floats belong to the context and last only until its next decode, so they are
  // copied out here.
  Embedding v(pooled, pooled + width);
  if (normalize_) v = model::math::l2_normalize(std::move(v));
  return v;
}

}  // namespace ovra::adapter::llamacpp
