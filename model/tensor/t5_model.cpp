/*
 * Runs a T5 encoder and, when its weights were loaded, the decoder as ggml graphs. create() looks
 * up the weights and checks their shapes; encode() returns the encoder's normalised output. For
 * decoding, start() runs the encoder once and stores each decoder layer's cross-attention keys and
 * values in a DecoderState. step() then runs new tokens after those the state already holds,
 * appends their self-attention keys and values, and returns the logits of the last one. A state
 * must therefore come from start() on the same model, and it carries everything that changes
 * between steps.
 */
#include "model/tensor/t5_model.hpp"

#include "model/tensor/config_checks.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>

namespace ovra::model::tensor {

namespace {

TensorError error(std::string text) { return TensorError{std::move(text), nullptr}; }

// Attention scores above this many floats (256 MiB; the bias and the probabilities take as much
// again) are refused: a hostile text would otherwise ask the graph allocator for terabytes. Eight
// heads still take near 2900 tokens.
constexpr std::size_t MAX_SCORES = std::size_t{1} << 26;

}  // namespace

std::expected<T5Shape, ModelError> T5Shape::from_config(const json::Value& config) {
  auto s = json::from_value<T5Shape>(config);
  if (!s) return std::unexpected(ModelError(std::move(s.error())));
  // feed_forward() has no way to report an unknown string, so it must be refused here.
  if (s->feed_forward_proj != "relu" && s->feed_forward_proj != "gated-gelu" &&
      s->feed_forward_proj != "gated-silu")
    return std::unexpected(ModelError(json::Error::invalid_value(
        std::format("string \"{}\"", s->feed_forward_proj), "relu, gated-gelu or gated-silu")));
  // The relative-position rule halves the buckets twice: at least 4.
  if (auto ok = check_sizes({{"vocab_size", s->vocab_size},
                             {"d_model", s->d_model},
                             {"d_kv", s->d_kv},
                             {"d_ff", s->d_ff},
                             {"num_layers", s->num_layers},
                             {"num_decoder_layers", s->num_decoder_layers.value_or(0), 0},
                             {"num_heads", s->num_heads},
                             {"relative_attention_num_buckets", s->relative_attention_num_buckets, 4},
                             {"relative_attention_max_distance", s->relative_attention_max_distance},
                             {"d_kv * num_heads", s->d_kv * s->num_heads}});
      !ok)
    return std::unexpected(ModelError(std::move(ok.error())));
  if (auto ok = check_epsilon("layer_norm_epsilon", s->layer_norm_epsilon); !ok)
    return std::unexpected(ModelError(std::move(ok.error())));
  return std::move(*s);
}

// Relu is what remains after the two gated names. A further name accepted by from_config() would
// need its own branch here, or it would run as Relu.
T5FeedForward T5Shape::feed_forward() const noexcept {
  if (feed_forward_proj == "gated-gelu") return T5FeedForward::GatedGelu;
  if (feed_forward_proj == "gated-silu") return T5FeedForward::GatedSilu;
  return T5FeedForward::Relu;
}

// Near distances get a bucket each, far ones share buckets of logarithmic width. With 32 buckets,
// a max distance of 128 and both directions, each side has 16, of which 8 are exact. A relative
// position of -3 gives bucket 3 and +3 gives 16 + 3 = 19. For -20, log(20 / 8) / log(128 / 8) * 8
// is about 2.6, so the bucket is 8 + 2 = 10.
std::size_t t5_relative_bucket(std::int64_t relative, bool bidirectional, std::size_t num_buckets,
                               std::size_t max_distance) noexcept {
  std::size_t bucket = 0;
  std::uint64_t distance;
  if (bidirectional) {
    num_buckets /= 2;
    // Keys after the query take the upper half. Position 0 stays in the lower half, so the first
    // bucket of the upper half is not used.
    if (relative > 0) bucket += num_buckets;
    distance = relative < 0 ? static_cast<std::uint64_t>(-relative) : static_cast<std::uint64_t>(relative);
  } else {
    // In one direction, keys after the query collapse to distance 0; position_bias() masks them,
    // so their bucket has no effect.
    distance = relative < 0 ? static_cast<std::uint64_t>(-relative) : 0;
  }
  const std::size_t max_exact = num_buckets / 2;
  if (distance < max_exact) return bucket + distance;
  // In 32-bit floats, as the reference computes it, so that the buckets fall on the same integers.
  const float scaled =
      std::log(static_cast<float>(distance) / static_cast<float>(max_exact)) /
      static_cast<float>(std::log(static_cast<double>(max_distance) / static_cast<double>(max_exact))) *
      static_cast<float>(num_buckets - max_exact);
  // A max distance not beyond the exact range divides by the logarithm of 1 or less, and by 0 gives
  // an infinity: the float is bounded before it becomes an integer, which an infinity cannot.
  const float steps = std::min(std::max(0.0f, scaled), static_cast<float>(num_buckets));
  const std::size_t large = max_exact + static_cast<std::size_t>(steps);
  // Distances from max_distance on share the last bucket of their half: 128 in the example above
  // would reach 8 + 8 = 16 and is held at 15.
  return bucket + std::min(large, num_buckets - 1);
}

// Keeps the encoded length and the cross-attention keys and values, so the same input can be
// decoded again from position 0 without another start(). The outer vectors keep one entry per
// layer, which step() checks.
void T5Model::DecoderState::clear_self() {
  length = 0;
  for (auto& k : self_k) k.clear();
  for (auto& v : self_v) v.clear();
}

std::expected<T5Model, TensorError> T5Model::create(T5Shape shape, WeightStore weights, bool with_decoder) {
  T5Model m;
  m.shape_ = shape;
  // The store sits behind a pointer, so its address stays the same when the model is moved out to
  // the caller.
  m.weights_ = std::make_unique<WeightStore>(std::move(weights));
  const WeightStore& w = *m.weights_;
  const auto D = static_cast<std::int64_t>(shape.d_model);
  const auto inner = static_cast<std::int64_t>(shape.d_kv * shape.num_heads);
  const auto F = static_cast<std::int64_t>(shape.d_ff);
  const auto V = static_cast<std::int64_t>(shape.vocab_size);
  const auto heads = static_cast<std::int64_t>(shape.num_heads);
  const auto buckets = static_cast<std::int64_t>(shape.relative_attention_num_buckets);
  // Holds the first failure. Later calls of find() then return null without replacing it, so the
  // lookups below need no checks of their own and the error names the first weight at fault.
  std::optional<TensorError> failed;
  auto find = [&](const std::string& name, std::vector<std::int64_t> ne) -> ggml_tensor* {
    if (failed) return nullptr;
    auto t = w.get(name);
    if (!t) {
      failed =
          TensorError{std::format("weight {} not found", name), nullptr, TensorErrorKind::TensorNotFound};
      return nullptr;
    }
    // Dimensions beyond those asked for must be 1, so {D} accepts only a plain vector. ggml lists
    // the innermost dimension first: {D, inner} is a matrix from D inputs to `inner` outputs.
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
      const std::int64_t want = d < static_cast<int>(ne.size()) ? ne[d] : 1;
      if ((*t)->ne[d] != want) {
        failed = error(std::format("weight {} has an unexpected shape", name));
        return nullptr;
      }
    }
    return *t;
  };
  // Copies a bias table to host memory, where position_bias() indexes it. The heads vary fastest:
  // the value for a bucket and head h is at bucket * heads + h.
  auto table = [&](const std::string& name) -> std::vector<float> {
    ggml_tensor* t = find(name, {heads, buckets});
    if (!t) return {};
    std::vector<float> values(static_cast<std::size_t>(heads * buckets));
    ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
    return values;
  };
  // `inner` is d_kv * num_heads and need not equal d_model; the output projection brings the
  // result back to D so that it can be added to the residual.
  auto attention = [&](const std::string& base) {
    return Attention{find(base + ".q.weight", {D, inner}), find(base + ".k.weight", {D, inner}),
                     find(base + ".v.weight", {D, inner}), find(base + ".o.weight", {inner, D})};
  };
  // The gated forms have two input projections. The plain one leaves the second null, and
  // Ops::feed_forward() does not touch it under Relu.
  const bool gated = shape.feed_forward() != T5FeedForward::Relu;
  auto feed_forward = [&](const std::string& base) {
    if (gated)
      return FeedForward{find(base + ".wi_0.weight", {D, F}), find(base + ".wi_1.weight", {D, F}),
                         find(base + ".wo.weight", {F, D})};
    return FeedForward{find(base + ".wi.weight", {D, F}), nullptr, find(base + ".wo.weight", {F, D})};
  };

  // Checkpoints keep the shared embedding once, under one of these names.
  for (const char* name : {"shared.weight", "encoder.embed_tokens.weight", "decoder.embed_tokens.weight"})
    if (w.get(name)) {
      // Probed with get() first, because find() would record an absent name as a failure. The
      // first name present is used and the others are not looked at.
      m.shared_ = find(name, {D, V});
      break;
    }
  // Without the test of `failed`, a shared weight of the wrong shape would be reported as missing.
  if (!m.shared_ && !failed)
    failed = TensorError{"weight shared.weight not found", nullptr, TensorErrorKind::TensorNotFound};
  m.encoder_bias_ = table("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight");
  // Up to the first layer missing: a configuration may claim billions.
  for (std::size_t i = 0; i < shape.num_layers && !failed; ++i) {
    const std::string b = std::format("encoder.block.{}.layer.", i);
    m.encoder_.push_back(EncoderLayer{find(b + "0.layer_norm.weight", {D}), attention(b + "0.SelfAttention"),
                                      find(b + "1.layer_norm.weight", {D}),
                                      feed_forward(b + "1.DenseReluDense")});
  }
  m.encoder_final_ = find("encoder.final_layer_norm.weight", {D});
  // Without the decoder, decoder_ stays empty, which start() recognises and refuses.
  if (with_decoder) {
    m.decoder_bias_ = table("decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight");
    for (std::size_t i = 0; i < shape.decoder_layers() && !failed; ++i) {
      const std::string b = std::format("decoder.block.{}.layer.", i);
      m.decoder_.push_back(
          DecoderLayer{find(b + "0.layer_norm.weight", {D}), attention(b + "0.SelfAttention"),
                       find(b + "1.layer_norm.weight", {D}), attention(b + "1.EncDecAttention"),
                       find(b + "2.layer_norm.weight", {D}), feed_forward(b + "2.DenseReluDense")});
    }
    m.decoder_final_ = find("decoder.final_layer_norm.weight", {D});
    // A tied model leaves lm_head_ null, and step() takes that as the sign to use the shared
    // embedding.
    if (!shape.tie_word_embeddings) m.lm_head_ = find("lm_head.weight", {D, V});
  }
  if (failed) return std::unexpected(std::move(*failed));
  return m;
}

// `keys` is the largest number of positions any of the ids will attend to. The encoder passes its
// own length, step() the longer of its two attentions.
std::expected<void, TensorError> T5Model::check_ids(std::span<const std::int32_t> ids,
                                                    std::size_t keys) const {
  if (ids.empty()) return std::unexpected(error("no tokens to run the model on"));
  for (auto id : ids)
    if (id < 0 || static_cast<std::uint64_t>(id) >= shape_.vocab_size)
      return std::unexpected(
          error(std::format("token id {} is outside the vocabulary of {}", id, shape_.vocab_size)));
  // Divides instead of multiplying, so that huge lengths cannot overflow; neither divisor is 0, as
  // the ids are not empty and from_config() checks the heads. With 8 heads, 2896 tokens attending
  // to themselves give a limit of 2896 and pass; 2897 give 2895 and are refused.
  if (keys > MAX_SCORES / ids.size() / shape_.num_heads)
    return std::unexpected(
        error(std::format("a sequence of {} tokens is too long for the attention scores", keys)));
  return {};
}

// Fills [heads][queries][keys] with the keys varying fastest, which ggml calls [keys, queries,
// heads]. `first_query` is the position of the first query: with 5 cached tokens and one new one,
// the query stands at 5 and the keys 0 to 5 have relative positions -5 to 0.
std::vector<float> T5Model::position_bias(const std::vector<float>& table, std::size_t first_query,
                                          std::size_t queries, std::size_t keys, bool causal) const {
  const std::size_t heads = shape_.num_heads;
  const std::size_t buckets = shape_.relative_attention_num_buckets;
  const std::size_t max_distance = shape_.relative_attention_max_distance;
  std::vector<float> bias(heads * queries * keys);
  for (std::size_t q = 0; q < queries; ++q)
    for (std::size_t k = 0; k < keys; ++k) {
      const std::int64_t relative = static_cast<std::int64_t>(k) - static_cast<std::int64_t>(first_query + q);
      // Minus infinity added to a score becomes a probability of 0 in the softmax, which hides
      // later tokens from the decoder.
      const bool masked = causal && relative > 0;
      const std::size_t bucket = t5_relative_bucket(relative, !causal, buckets, max_distance);
      for (std::size_t h = 0; h < heads; ++h)
        bias[(h * queries + q) * keys + k] =
            masked ? -std::numeric_limits<float>::infinity() : table[bucket * heads + h];
    }
  return bias;
}

namespace {

// Adds nodes to a graph context that it does not own. Nothing is calculated until Graph::compute()
// runs, so the tensors returned here hold no values yet.
struct Ops {
  ggml_context* ctx;
  const T5Shape& shape;

  ggml_tensor* norm(ggml_tensor* x, ggml_tensor* weight) const {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, static_cast<float>(shape.layer_norm_epsilon)), weight);
  }

  // [inner, n] to [d_kv, n, heads] for the products of attention.
  ggml_tensor* split_heads(ggml_tensor* x, std::int64_t n) const {
    // Splits into [d_kv, heads, n], then swaps the last two axes so that the heads become the
    // batch dimension of the matrix products. ggml_cont writes the permuted view out in contiguous
    // memory.
    const auto dk = static_cast<std::int64_t>(shape.d_kv), nh = static_cast<std::int64_t>(shape.num_heads);
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, dk, nh, n), 0, 2, 1, 3));
  }

  // Unscaled dot-product attention of `q` [inner, nq] over `k`, `v` [inner, nk], plus `bias`
  // [nk, nq, heads] when given; the result is [inner, nq] before the output projection.
  ggml_tensor* attend(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* bias, std::int64_t nq,
                      std::int64_t nk) const {
    const auto dk = static_cast<std::int64_t>(shape.d_kv), nh = static_cast<std::int64_t>(shape.num_heads);
    ggml_tensor* scores = ggml_mul_mat(ctx, split_heads(k, nk), split_heads(q, nq));  // [nk, nq, nh]
    // The bias must go in before the softmax: it carries the causal mask as well as the learned
    // offsets.
    if (bias) scores = ggml_add(ctx, scores, bias);
    // Normalises along the first dimension, the keys, so each query's weights sum to 1.
    ggml_tensor* probs = ggml_soft_max(ctx, scores);
    ggml_tensor* vt =
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, dk, nh, nk), 1, 2, 0, 3));  // [nk, dk, nh]
    // ggml_mul_mat sums over the first dimension of both operands, which is why the values were
    // turned to have the keys first.
    ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                                         // [dk, nq, nh]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));                                // [dk, nh, nq]
    return ggml_reshape_2d(ctx, out, dk * nh, nq);
  }

  // Computes 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))). For x = 1 the tanh is
  // about 0.682 and the result about 0.841.
  ggml_tensor* gelu_tanh(ggml_tensor* x) const {
    // ggml's own tanh GELU reads a half-precision table; this stays in 32-bit floats.
    ggml_tensor* x3 = ggml_mul(ctx, ggml_mul(ctx, x, x), x);
    ggml_tensor* inner = ggml_scale(ctx, ggml_add(ctx, x, ggml_scale(ctx, x3, 0.044715f)),
                                    static_cast<float>(std::sqrt(2.0 / M_PI)));
    // Written as x + x * tanh(...), which needs no tensor of ones.
    return ggml_scale(ctx, ggml_add(ctx, x, ggml_mul(ctx, x, ggml_tanh(ctx, inner))), 0.5f);
  }

  // In the gated forms only the `wi` branch passes through the activation; the `wi_1` branch stays
  // linear and multiplies it element by element.
  ggml_tensor* feed_forward(ggml_tensor* x, ggml_tensor* wi, ggml_tensor* wi_1, ggml_tensor* wo) const {
    ggml_tensor* h = ggml_mul_mat(ctx, wi, x);
    switch (shape.feed_forward()) {
      case T5FeedForward::Relu:
        h = ggml_relu(ctx, h);
        break;
      case T5FeedForward::GatedGelu:
        h = ggml_mul(ctx, gelu_tanh(h), ggml_mul_mat(ctx, wi_1, x));
        break;
      case T5FeedForward::GatedSilu:
        h = ggml_mul(ctx, ggml_silu(ctx, h), ggml_mul_mat(ctx, wi_1, x));
        break;
    }
    return ggml_mul_mat(ctx, wo, h);
  }
};

// Grows linearly with the layers: 12 of them give 96 * 12 + 64 = 1216. Keep the factor in mind
// when adding operations to a block.
std::size_t graph_size(std::size_t layers) { return 96 * layers + 64; }

// A thread per few million multiply-adds: a decoder step of a small model is over before a team of
// threads has met at its first barrier.
int threads_for(const T5Shape& s, std::size_t tokens, std::size_t layers) {
  // Counts the four attention projections and three feed-forward matrices per layer. It is an
  // estimate: the ungated form has only two such matrices, and the products of the scores are left
  // out. The vocabulary term is added for single tokens, the usual decoder step.
  const std::uint64_t per_token = s.d_model * (4 * s.d_kv * s.num_heads + 3 * s.d_ff) * layers +
                                  (tokens == 1 ? s.d_model * s.vocab_size : 0);
  const std::uint64_t work = per_token * tokens;
  // With d_model 512, 8 heads of 64, d_ff 2048 and 6 layers, a token costs 6 * 2^22. Two tokens
  // then ask for 1 + 12 = 13 threads, or compute_threads() if that is lower.
  return static_cast<int>(std::min<std::uint64_t>(compute_threads(), 1 + work / (std::uint64_t{1} << 22)));
}

}  // namespace

// Builds the encoder in the caller's graph without running it, so that start() can add its
// projections to the same graph. The tensor returned lives in the context of `g` and is [d_model,
// n].
std::expected<ggml_tensor*, TensorError> T5Model::encoder_graph(Graph& g,
                                                                std::span<const std::int32_t> ids) const {
  if (auto ok = check_ids(ids, ids.size()); !ok) return std::unexpected(ok.error());
  ggml_context* ctx = g.ctx();
  if (!ctx) return std::unexpected(error("could not make the graph context"));
  const auto n = static_cast<std::int64_t>(ids.size());
  const auto nh = static_cast<std::int64_t>(shape_.num_heads);
  auto t_ids = g.input_i32({n}, std::vector<std::int32_t>(ids.begin(), ids.end()));
  if (!t_ids) return std::unexpected(t_ids.error());
  // Computed once from block 0's table and shared by every block.
  auto bias = g.input({n, n, nh}, position_bias(encoder_bias_, 0, ids.size(), ids.size(), false));
  if (!bias) return std::unexpected(bias.error());
  const Ops ops{ctx, shape_};
  // The embeddings carry no position; order enters only through the bias on the attention scores.
  ggml_tensor* x = ggml_get_rows(ctx, shared_, *t_ids);
  for (const EncoderLayer& l : encoder_) {
    // The norm feeds the attention alone, while the sum below adds to the unnormalised `x`. The
    // feed-forward part follows the same pattern.
    ggml_tensor* h = ops.norm(x, l.attn_norm);
    ggml_tensor* a = ops.attend(ggml_mul_mat(ctx, l.attn.q, h), ggml_mul_mat(ctx, l.attn.k, h),
                                ggml_mul_mat(ctx, l.attn.v, h), *bias, n, n);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.attn.o, a));
    x = ggml_add(ctx, x, ops.feed_forward(ops.norm(x, l.ff_norm), l.ff.wi, l.ff.wi_1, l.ff.wo));
  }
  return ops.norm(x, encoder_final_);
}

// Returns d_model floats per token, one token after the other.
std::expected<std::vector<float>, TensorError> T5Model::encode(std::span<const std::int32_t> ids) const {
  Graph g(graph_size(shape_.num_layers));
  auto out = encoder_graph(g, ids);
  if (!out) return std::unexpected(out.error());
  ggml_tensor* const outs[] = {*out};
  auto values = g.compute(outs, threads_for(shape_, ids.size(), shape_.num_layers));
  if (!values) return std::unexpected(values.error());
  return std::move((*values)[0]);
}

std::expected<T5Model::DecoderState, TensorError> T5Model::start(std::span<const std::int32_t> ids) const {
  // Layers in the shape but none loaded means that create() ran without the decoder. A shape with
  // no decoder layers at all passes.
  if (decoder_.empty() && shape_.decoder_layers() > 0)
    return std::unexpected(error("the model has no decoder"));
  Graph g(graph_size(shape_.num_layers + shape_.decoder_layers()));
  auto encoded = encoder_graph(g, ids);
  if (!encoded) return std::unexpected(encoded.error());
  ggml_context* ctx = g.ctx();
  std::vector<ggml_tensor*> outs;
  for (const DecoderLayer& l : decoder_) {
    // These depend only on the encoder's output, so they are computed once here and reused by
    // every step().
    outs.push_back(ggml_mul_mat(ctx, l.cross.k, *encoded));
    outs.push_back(ggml_mul_mat(ctx, l.cross.v, *encoded));
  }
  DecoderState state;
  state.encoded_length = ids.size();
  state.self_k.resize(decoder_.size());
  state.self_v.resize(decoder_.size());
  // Without decoder layers nothing would read the encoder's output, so the graph is not run.
  if (outs.empty()) return state;
  auto values = g.compute(outs, threads_for(shape_, ids.size(), shape_.num_layers + decoder_.size()));
  if (!values) return std::unexpected(values.error());
  // The values come in the order of `outs`: layer i has its keys at 2 * i and its values at 2 * i
  // + 1.
  for (std::size_t i = 0; i < decoder_.size(); ++i) {
    state.cross_k.push_back(std::move((*values)[2 * i]));
    state.cross_v.push_back(std::move((*values)[2 * i + 1]));
  }
  return state;
}

std::expected<std::vector<float>, TensorError> T5Model::step(std::span<const std::int32_t> tokens,
                                                             DecoderState& state) const {
  const std::size_t past = state.length;
  const std::size_t total = past + tokens.size();
  // Self-attention sees `total` keys and cross-attention `encoded_length`, so checking the larger
  // bounds both. Empty input is refused here too, which keeps T - 1 below from going negative.
  if (auto ok = check_ids(tokens, std::max(total, state.encoded_length)); !ok)
    return std::unexpected(ok.error());
  // Compares only the number of layers. It keeps the loops below from indexing past the state's
  // vectors.
  if (state.self_k.size() != decoder_.size() || state.cross_k.size() != decoder_.size())
    return std::unexpected(error("a decoder state of another model"));
  Graph g(graph_size(shape_.decoder_layers()) + 16);
  ggml_context* ctx = g.ctx();
  if (!ctx) return std::unexpected(error("could not make the graph context"));
  const auto T = static_cast<std::int64_t>(tokens.size());
  const auto S = static_cast<std::int64_t>(total);
  const auto P = static_cast<std::int64_t>(past);
  const auto E = static_cast<std::int64_t>(state.encoded_length);
  const auto nh = static_cast<std::int64_t>(shape_.num_heads);
  const auto inner = static_cast<std::int64_t>(shape_.d_kv * shape_.num_heads);
  const auto D = static_cast<std::int64_t>(shape_.d_model);
  auto t_ids = g.input_i32({T}, std::vector<std::int32_t>(tokens.begin(), tokens.end()));
  if (!t_ids) return std::unexpected(t_ids.error());
  // The queries start at position `past`, while the keys run over the cached tokens and the new
  // ones.
  auto bias = g.input({S, T, nh}, position_bias(decoder_bias_, past, tokens.size(), total, true));
  if (!bias) return std::unexpected(bias.error());
  const Ops ops{ctx, shape_};
  std::vector<ggml_tensor*> outs;
  ggml_tensor* x = ggml_get_rows(ctx, shared_, *t_ids);
  for (std::size_t i = 0; i < decoder_.size(); ++i) {
    const DecoderLayer& l = decoder_[i];
    ggml_tensor* h = ops.norm(x, l.self_norm);
    ggml_tensor* k_new = ggml_mul_mat(ctx, l.self.k, h);
    ggml_tensor* v_new = ggml_mul_mat(ctx, l.self.v, h);
    // Only the new positions are output, not the joined tensors, because the state already holds
    // the rest. The order, keys then values for each layer, must match the loop that stores them.
    outs.push_back(k_new);
    outs.push_back(v_new);
    ggml_tensor* k = k_new;
    ggml_tensor* v = v_new;
    // The first step has nothing cached, so it uses the new tensors as they are.
    if (past > 0) {
      auto k_past = g.input({inner, P}, state.self_k[i]);
      auto v_past = g.input({inner, P}, state.self_v[i]);
      if (!k_past) return std::unexpected(k_past.error());
      if (!v_past) return std::unexpected(v_past.error());
      // Joins along the positions, cached ones first, so that the key index agrees with the bias.
      k = ggml_concat(ctx, *k_past, k_new, 1);
      v = ggml_concat(ctx, *v_past, v_new, 1);
    }
    x = ggml_add(ctx, x,
                 ggml_mul_mat(ctx, l.self.o, ops.attend(ggml_mul_mat(ctx, l.self.q, h), k, v, *bias, T, S)));
    auto k_cross = g.input({inner, E}, state.cross_k[i]);
    auto v_cross = g.input({inner, E}, state.cross_v[i]);
    if (!k_cross) return std::unexpected(k_cross.error());
    if (!v_cross) return std::unexpected(v_cross.error());
    h = ops.norm(x, l.cross_norm);
    // Cross-attention takes neither a position bias nor a mask: each token may look at the whole
    // encoded input.
    x = ggml_add(
        ctx, x,
        ggml_mul_mat(ctx, l.cross.o,
                     ops.attend(ggml_mul_mat(ctx, l.cross.q, h), *k_cross, *v_cross, nullptr, T, E)));
    x = ggml_add(ctx, x, ops.feed_forward(ops.norm(x, l.ff_norm), l.ff.wi, l.ff.wi_1, l.ff.wo));
  }
  // Only the last token's logits are wanted.
  ggml_tensor* last = ggml_view_2d(ctx, x, D, 1, x->nb[1], static_cast<std::size_t>(T - 1) * x->nb[1]);
  // Normalising just the last row spares the work for the others. The logits below are likewise
  // computed for one position, however many tokens came in.
  last = ops.norm(ggml_cont(ctx, last), decoder_final_);
  // When the embedding doubles as the output matrix, the hidden state is first scaled by 1 /
  // sqrt(d_model), about 0.044 for 512. A separate lm_head takes it unscaled.
  ggml_tensor* logits =
      lm_head_ ? ggml_mul_mat(ctx, lm_head_, last)
               : ggml_mul_mat(ctx, shared_,
                              ggml_scale(ctx, last, 1.0f / std::sqrt(static_cast<float>(shape_.d_model))));
  // Must be pushed last: the return takes back(), and the layers' pairs are indexed from 0.
  outs.push_back(logits);
  auto values = g.compute(outs, threads_for(shape_, tokens.size(), decoder_.size()));
  if (!values) return std::unexpected(values.error());
  // The state changes only from here on, so a step that returned an error leaves it as it was.
  // Positions are contiguous in these vectors, so appending extends the cache in place.
  for (std::size_t i = 0; i < decoder_.size(); ++i) {
    auto& k = (*values)[2 * i];
    auto& v = (*values)[2 * i + 1];
    state.self_k[i].insert(state.self_k[i].end(), k.begin(), k.end());
    state.self_v[i].insert(state.self_v[i].end(), v.begin(), v.end());
  }
  state.length = total;
  return std::move(values->back());
}

}  // namespace ovra::model::tensor
