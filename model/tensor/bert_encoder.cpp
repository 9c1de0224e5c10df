/*
 * Turns token ids into the last hidden states of a BERT model with ggml. A shape read from the
 * configuration and a store of weights go into create, which looks up each tensor by name, checks
 * its dimensions and packs the dense weights. After that the encoder is only read: forward is
 * const and checks the batch, splits it into groups of whole rows and runs them on the thread
 * pool. Each group is cut further into slices that fit a memory budget, and forward_slice builds
 * and computes one graph per slice. The results are joined in row order.
 */
#include "model/tensor/bert_encoder.hpp"

#include "model/tensor/config_checks.hpp"
#include "runtime/threading/cpu_threads.hpp"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <string_view>

namespace ovra::model::tensor {

namespace {

TensorError error(std::string text) { return TensorError{std::move(text), nullptr}; }

// A count from the configuration: a non-negative integer (an integral float such as 32.0 is one).
std::optional<std::size_t> count_of(const json::Value& v) {
  // The unsigned test comes first because an unsigned value also counts as an integer, and one
  // above the int64 range would turn negative if read through the signed branch.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::size_t>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Written as !(d >= 0) so that NaN is refused along with negatives. The upper limit refuses
    // infinity, which equals its own floor, and stays below 2^53, so each accepted double is an
    // exact integer that the cast can hold. 32.0 gives 32, 32.5 gives nothing.
    if (!(d >= 0) || d != std::floor(d) || d > 9.0e15) return std::nullopt;
    return static_cast<std::size_t>(d);
  }
  return std::nullopt;
}

// The largest activations of a slice, attention scores (heads x length² floats per text) where ggml
// computes them and the intermediate layer's output, stay near this many floats.
constexpr std::size_t ACTIVATION_BUDGET = std::size_t{32} << 20;

// A batch is shared among the CPU budget's threads as groups of whole texts, each group one graph
// computed on one thread. A graph computed by a team of threads waits for the whole team after
// every operation (about fifty waits for six layers, whatever the batch's size), and on a busy
// machine each wait lasts until the team's slowest thread is scheduled again: small batches then
// spent most of their time waiting. Groups are at least this many tokens, so that each product
// still has rows enough, and up to four per thread, so that a thread that falls behind leaves its
// last groups to the others. A batch of more tokens than one group per thread has a whole number
// of groups per thread: nine groups on four threads would take three rounds, the last on one thread.
constexpr std::size_t GROUP_TOKENS = 128;
// An upper limit only: a batch reaches four groups per thread once it has 4 * SHARED_GROUP_TOKENS
// = 2048 tokens per thread.
constexpr std::size_t GROUPS_PER_THREAD = 4;
// Tokens per thread that justify one more group for each thread. On four threads, 4096 tokens give
// 4096 / (4 * 512) = 2 groups per thread, eight in all.
constexpr std::size_t SHARED_GROUP_TOKENS = 512;

}  // namespace

// Starts from the defaults of BertShape and overwrites what the configuration gives, so a key that
// is absent or null leaves its default in place. Only hidden_size has no usable default and must
// be present and above zero.
std::expected<BertShape, ModelError> BertShape::from_config(const json::Value& config) {
  const ModelError missing("model requires hidden_size");
  if (!config.is_object()) return std::unexpected(missing);
  BertShape s;
  auto hidden = config.find("hidden_size");
  if (hidden == config.end()) return std::unexpected(missing);
  auto h = count_of(*hidden);
  if (!h || *h == 0) return std::unexpected(missing);
  s.hidden_size = *h;
  struct Key {
    std::string_view name;
    std::size_t* into;
  };
  // Pairs each key with the field it fills, so a new size needs one entry here and one in the
  // check_sizes list below. A value that is present but is not a count is an error; it does not
  // fall back to the default.
  for (auto [name, into] : {Key{"vocab_size", &s.vocab_size}, Key{"num_hidden_layers", &s.num_hidden_layers},
                            Key{"num_attention_heads", &s.num_attention_heads},
                            Key{"intermediate_size", &s.intermediate_size},
                            Key{"max_position_embeddings", &s.max_position_embeddings},
                            Key{"type_vocab_size", &s.type_vocab_size}}) {
    auto it = config.find(std::string(name));
    if (it == config.end() || it->is_null()) continue;
    auto n = count_of(*it);
    if (!n) return std::unexpected(ModelError(std::format("model requires {}", name)));
    *into = *n;
  }
  // Checks the final values, so defaults that the configuration left in place are checked together
  // with the ones it gave.
  if (auto ok = check_sizes({{"hidden_size", s.hidden_size},
                             {"vocab_size", s.vocab_size},
                             {"num_hidden_layers", s.num_hidden_layers},
                             {"num_attention_heads", s.num_attention_heads},
                             {"intermediate_size", s.intermediate_size},
                             {"max_position_embeddings", s.max_position_embeddings},
                             {"type_vocab_size", s.type_vocab_size}});
      !ok)
    return std::unexpected(std::move(ok.error()));
  // Attention splits the hidden width evenly among the heads: 768 over 12 heads gives 64 each,
  // while 770 leaves a remainder of 2 and is refused.
  if (s.hidden_size % s.num_attention_heads != 0)
    return std::unexpected(error(std::format("hidden_size {} is not a multiple of num_attention_heads {}",
                                             s.hidden_size, s.num_attention_heads)));
  // Unlike the sizes, a value of another type is ignored here and the default epsilon stays.
  // forward_slice later narrows the value to float.
  if (auto it = config.find("layer_norm_eps"); it != config.end() && it->is_number()) {
    s.layer_norm_eps = it->get<double>();
    if (auto ok = check_epsilon("layer_norm_eps", s.layer_norm_eps); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (auto it = config.find("position_embedding_type"); it != config.end() && !it->is_null()) {
    // The type test must come first, since get<std::string> throws on a value that is not a
    // string.
    if (!it->is_string() || it->get<std::string>() != "absolute")
      return std::unexpected(error(std::format("unsupported position_embedding_type {}", it->dump())));
  }
  if (auto it = config.find("hidden_act"); it != config.end() && !it->is_null()) {
    // A value that is not a string matches none of the names and ends in the unsupported error,
    // which prints it through dump. QuickGelu has no name here, so a shape made by this function
    // never selects it.
    const std::string act = it->is_string() ? it->get<std::string>() : std::string();
    if (act == "gelu")
      s.hidden_act = Activation::GeluErf;
    else if (act == "gelu_new" || act == "gelu_pytorch_tanh")
      s.hidden_act = Activation::GeluTanh;
    else if (act == "relu")
      s.hidden_act = Activation::Relu;
    else
      return std::unexpected(error(std::format("unsupported hidden_act {}", it->dump())));
  }
  return s;
}

// Binds the tensors the graph will use as raw pointers obtained from the store, so the encoder
// must keep the store for as long as it lives. Holding it through a unique_ptr keeps the
// WeightStore at one address when the encoder is moved out of this function.
std::expected<BertEncoder, TensorError> BertEncoder::create(BertShape shape, WeightStore weights) {
  BertEncoder e;
  e.shape_ = shape;
  e.weights_ = std::make_unique<WeightStore>(std::move(weights));
  const WeightStore& w = *e.weights_;
  // The prefix is decided once, from the word embedding, and then applies to every lookup. A file
  // that mixes prefixed and plain names fails with a weight not found.
  const bool prefixed = w.get("bert.embeddings.word_embeddings.weight").has_value();
  const std::string prefix = prefixed ? "bert." : "";
  // Looks up one tensor and checks its dimensions, given in ggml order with the innermost first: a
  // dense weight from `in` to `out` is {in, out}.
  auto find = [&](const std::string& name, std::vector<std::int64_t> ne) -> std::expected<ggml_tensor*, TensorError> {
    auto t = w.get(prefix + name);
    if (!t) {
      // Older checkpoints name the LayerNorm parameters gamma and beta.
      std::string old = name;
      // Only the last word changes: 6 is the length of "weight" and 4 that of "bias", so
      // "embeddings.LayerNorm.weight" is tried as "embeddings.LayerNorm.gamma". If that fails too,
      // the error gives the current name, not the older one.
      if (old.ends_with("LayerNorm.weight"))
        old.replace(old.size() - 6, 6, "gamma");
      else if (old.ends_with("LayerNorm.bias"))
        old.replace(old.size() - 4, 4, "beta");
      if (old != name) t = w.get(prefix + old);
      if (!t) return std::unexpected(TensorError{std::format("weight {} not found", prefix + name), nullptr,
                                                 TensorErrorKind::TensorNotFound});
    }
    // Dimensions left out of `ne` must be 1, so a bias asked for as {768} has to be 768 x 1 x 1 x
    // 1. The graph is built from these sizes without checking them again.
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
      std::int64_t want = d < static_cast<int>(ne.size()) ? ne[d] : 1;
      if ((*t)->ne[d] != want) return std::unexpected(error(std::format("weight {} has an unexpected shape", prefix + name)));
    }
    return *t;
  };
  const auto H = static_cast<std::int64_t>(shape.hidden_size);
  const auto I = static_cast<std::int64_t>(shape.intermediate_size);
  auto dense = [&](const std::string& base, std::int64_t in, std::int64_t out) -> std::expected<Dense, TensorError> {
    auto wt = find(base + ".weight", {in, out});
    if (!wt) return std::unexpected(wt.error());
    auto b = find(base + ".bias", {out});
    if (!b) return std::unexpected(b.error());
    return Dense{*wt, *b};
  };
  auto norm = [&](const std::string& base) -> std::expected<Norm, TensorError> {
    auto g = find(base + ".weight", {H});
    if (!g) return std::unexpected(g.error());
    auto b = find(base + ".bias", {H});
    if (!b) return std::unexpected(b.error());
    return Norm{*g, *b};
  };
  auto word = find("embeddings.word_embeddings.weight", {H, static_cast<std::int64_t>(shape.vocab_size)});
  if (!word) return std::unexpected(word.error());
  auto pos = find("embeddings.position_embeddings.weight", {H, static_cast<std::int64_t>(shape.max_position_embeddings)});
  if (!pos) return std::unexpected(pos.error());
  auto type = find("embeddings.token_type_embeddings.weight", {H, static_cast<std::int64_t>(shape.type_vocab_size)});
  if (!type) return std::unexpected(type.error());
  auto en = norm("embeddings.LayerNorm");
  if (!en) return std::unexpected(en.error());
  e.word_ = *word;
  e.position_ = *pos;
  e.type_ = *type;
  e.embed_norm_ = *en;
  for (std::size_t i = 0; i < shape.num_hidden_layers; ++i) {
    const std::string l = std::format("encoder.layer.{}.", i);
    Layer layer{};
    // All six lookups run before the first is tested, and the first failure in this order is
    // returned. The indices 0 to 5 below depend on the same order; swapping two square products
    // would pass the shape check and give wrong results.
    std::expected<Dense, TensorError> d[] = {
        dense(l + "attention.self.query", H, H), dense(l + "attention.self.key", H, H),
        dense(l + "attention.self.value", H, H), dense(l + "attention.output.dense", H, H),
        dense(l + "intermediate.dense", H, I),   dense(l + "output.dense", I, H)};
    for (auto& x : d)
      if (!x) return std::unexpected(x.error());
    auto n1 = norm(l + "attention.output.LayerNorm");
    if (!n1) return std::unexpected(n1.error());
    auto n2 = norm(l + "output.LayerNorm");
    if (!n2) return std::unexpected(n2.error());
    layer.query = *d[0];
    layer.key = *d[1];
    layer.value = *d[2];
    layer.attn_out = *d[3];
    layer.intermediate = *d[4];
    layer.output = *d[5];
    layer.attn_norm = *n1;
    layer.out_norm = *n2;
    e.layers_.push_back(layer);
  }
  // Pointers into layers_ are taken only after the last push_back, because a growing vector moves
  // its elements and would leave earlier pointers dangling.
  std::vector<Dense*> to_pack;
  for (Layer& l : e.layers_)
    to_pack.insert(to_pack.end(), {&l.query, &l.key, &l.value, &l.attn_out, &l.intermediate, &l.output});
  if (auto packed = pack_dense(*e.weights_, to_pack); !packed) return std::unexpected(packed.error());
  return e;
}

std::expected<std::vector<float>, TensorError> BertEncoder::forward(const std::vector<std::int32_t>& ids,
                                                                    const std::vector<float>& mask,
                                                                    std::size_t rows, std::size_t length) const {
  // An empty batch gives an empty result before any other check, so the divisions below do not
  // meet a zero row count or length.
  if (length == 0 || rows == 0) return std::vector<float>{};
  if (length > shape_.max_position_embeddings)
    return std::unexpected(error(std::format("sequence length {} exceeds max_position_embeddings {}", length,
                                             shape_.max_position_embeddings)));
  if (ids.size() != rows * length || mask.size() != rows * length)
    return std::unexpected(error("ids and mask do not match the batch shape"));
  // Ids become row indices into the word embedding, so each must be in range. Padded positions are
  // looked up as well, and their ids are held to the same rule.
  for (auto id : ids)
    if (id < 0 || static_cast<std::size_t>(id) >= shape_.vocab_size)
      return std::unexpected(error(std::format("token id {} is outside the vocabulary of {}", id, shape_.vocab_size)));
  const std::size_t threads = static_cast<std::size_t>(compute_threads());
  const std::size_t tokens = rows * length;
  // The row count is the ceiling, as a text is never split. On four threads, 300 tokens are under
  // 4 * 128 and give 300 / 128 = 2 groups; 100 tokens round down to 0 and are raised to 1; 32 rows
  // of 128 tokens give 4 * 2 = 8 groups. Two rows of 512 would give 4, but stay at 2.
  const std::size_t groups = std::min(
      rows, tokens < threads * GROUP_TOKENS
                ? std::max<std::size_t>(1, tokens / GROUP_TOKENS)
                : threads * std::clamp<std::size_t>(tokens / (threads * SHARED_GROUP_TOKENS), 1, GROUPS_PER_THREAD));
  // The activations of the graphs that run at once stay within the budget together.
  const std::size_t widest = std::max({shape_.intermediate_size, 3 * shape_.hidden_size, shape_.hidden_size});
  // The larger of the score matrix and the widest layer output; 3 * hidden_size stands for
  // queries, keys and values made by one product. With 12 heads and a width of 3072, the scores
  // win above 256 tokens: at 512 they take 12 * 512 * 512 = 3145728 floats against 1572864.
  const std::size_t per_row = std::max(shape_.num_attention_heads * length * length, widest * length);
  // At most min(groups, threads) graphs run together, so each gets that share of the budget. With
  // four at once and 3145728 floats per row, 8388608 / 3145728 gives slices of 2 rows. A row
  // larger than its share still runs, alone.
  const std::size_t slice = std::max<std::size_t>(1, ACTIVATION_BUDGET / std::min(groups, threads) / per_row);
  // Group g holds rows [rows * g / groups, rows * (g + 1) / groups).
  auto run_group = [&](std::size_t g) -> std::expected<std::vector<float>, TensorError> {
    // Integer division covers the rows without gaps or overlaps: 10 rows in 3 groups become [0,
    // 3), [3, 6) and [6, 10). As groups never exceeds rows, no group is empty.
    const std::size_t begin = rows * g / groups, end = rows * (g + 1) / groups;
    std::vector<float> out;
    out.reserve((end - begin) * length * shape_.hidden_size);
    for (std::size_t r = begin; r < end; r += slice) {
      const std::size_t n = std::min(slice, end - r);
      // One thread per graph, since the parallel work comes from running groups side by side. The
      // slices of a group run one after another, which keeps a single graph of that group in
      // memory.
      auto part = forward_slice(ids.data() + r * length, mask.data() + r * length, n, length, 1);
      if (!part) return std::unexpected(part.error());
      out.insert(out.end(), part->begin(), part->end());
    }
    return out;
  };
  // A single group runs on the calling thread and does not go through the pool.
  if (groups == 1) return run_group(0);
  auto parts = runtime::threading::get_thread_pool()->map(groups, run_group);
  std::vector<float> out;
  out.reserve(rows * length * shape_.hidden_size);
  // Joining the parts by group index restores the row order of the batch. If several groups
  // failed, the error of the lowest index is returned.
  for (auto& part : parts) {
    if (!part) return std::unexpected(part.error());
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

// Trusts its caller for the sizes and the range of the ids, which forward has checked; the
// pointers address the first row of the slice.
std::expected<std::vector<float>, TensorError> BertEncoder::forward_slice(const std::int32_t* ids, const float* mask,
                                                                          std::size_t rows, std::size_t length,
                                                                          int threads) const {
  const auto nh = static_cast<std::int64_t>(shape_.num_attention_heads);
  const auto L = static_cast<std::int64_t>(length);
  const auto B = static_cast<std::int64_t>(rows);
  const auto eps = static_cast<float>(shape_.layer_norm_eps);

  // The argument grows with the layer count because each layer adds its own operations: twelve
  // layers give 64 * 12 + 64 = 832. Keep it in step when adding operations to the layer loop.
  Graph g(64 * shape_.num_hidden_layers + 64);
  ggml_context* ctx = g.ctx();
  if (!ctx) return std::unexpected(error("could not make the graph context"));
  const bool fused = fused_ops_available();
  // The rows are laid end to end as one list of L * B tokens. Positions restart for each row, so
  // two rows of three tokens get 0 1 2 0 1 2, whatever the mask says.
  std::vector<std::int32_t> positions(rows * length), zeros(rows * length, 0);
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i % length);
  auto t_ids = g.input_i32({L * B}, std::vector<std::int32_t>(ids, ids + rows * length));
  auto t_pos = g.input_i32({L * B}, std::move(positions));
  auto t_type = g.input_i32({L * B}, std::move(zeros));
  if (!t_ids) return std::unexpected(t_ids.error());
  if (!t_pos) return std::unexpected(t_pos.error());
  if (!t_type) return std::unexpected(t_type.error());
  std::expected<ggml_tensor*, TensorError> t_mask;
  // The two paths take the mask in different forms: the fused attention reads one value per token,
  // the plain one a term to add to each score.
  if (fused) {
    t_mask = g.input({L, B}, std::vector<float>(mask, mask + rows * length));
  } else {
    // An additive key mask: padded keys get no weight, padded queries are still computed.
    std::vector<float> key_mask(rows * length * length);
    for (std::size_t b = 0; b < rows; ++b)
      for (std::size_t q = 0; q < length; ++q)
        for (std::size_t k = 0; k < length; ++k)
          key_mask[(b * length + q) * length + k] =
              mask[b * length + k] > 0.5f ? 0.0f : std::numeric_limits<float>::lowest();
    // The dimension of size 1 stands for the heads, so that one mask per text serves all of them.
    t_mask = g.input({L, L, 1, B}, std::move(key_mask));
  }
  if (!t_mask) return std::unexpected(t_mask.error());

  auto norm = [&](ggml_tensor* x, const Norm& n) { return layer_norm(ctx, x, n, eps); };
  auto dense = [&](ggml_tensor* x, const Dense& d) { return linear(ctx, x, d); };
  auto activation = [&](ggml_tensor* x) -> ggml_tensor* {
    switch (shape_.hidden_act) {
      case Activation::GeluErf:
        return ggml_gelu_erf(ctx, x);
      case Activation::Relu:
        return ggml_relu(ctx, x);
      case Activation::QuickGelu:
        return ggml_mul(ctx, x, ggml_sigmoid(ctx, ggml_scale(ctx, x, 1.702f)));
      case Activation::GeluTanh: {
        // ggml's own tanh GELU reads a half-precision table; this stays in f32 throughout.
        ggml_tensor* x3 = ggml_mul(ctx, ggml_mul(ctx, x, x), x);
        // inner = sqrt(2/pi) * (x + 0.044715 * x^3), the argument of the tanh approximation of
        // GELU. For x = 1 it is about 0.834.
        ggml_tensor* inner = ggml_scale(ctx, ggml_add(ctx, x, ggml_scale(ctx, x3, 0.044715f)),
                                        static_cast<float>(std::sqrt(2.0 / M_PI)));
        // 0.5 * (x + x * tanh) equals 0.5 * x * (1 + tanh) without needing a tensor of ones. For x
        // = 1, tanh is about 0.682 and the result about 0.841.
        return ggml_scale(ctx, ggml_add(ctx, x, ggml_mul(ctx, x, ggml_tanh(ctx, inner))), 0.5f);
      }
    }
    // Reached only by a value with no case above, which would then pass through with no activation
    // at all.
    return x;
  };
  ggml_tensor* x = ggml_add(ctx, ggml_add(ctx, ggml_get_rows(ctx, word_, *t_ids), ggml_get_rows(ctx, position_, *t_pos)),
                            ggml_get_rows(ctx, type_, *t_type));
  x = norm(x, embed_norm_);
  for (const Layer& layer : layers_) {
    // Both branches compute the same layer, so a change to one must be made in the other. Each
    // sublayer's output is added to its input and the sum is normalised afterwards; normalising
    // first would not fit weights trained this way.
    if (fused) {
      // One product for queries, keys and values.
      const DenseWeights qkv[] = {dense_weights(layer.query), dense_weights(layer.key), dense_weights(layer.value)};
      const DenseWeights attn_out[] = {dense_weights(layer.attn_out)};
      const DenseWeights intermediate[] = {dense_weights(layer.intermediate)};
      const DenseWeights output[] = {dense_weights(layer.output)};
      ggml_tensor* context = fused_attention(ctx, fused_dense(ctx, x, qkv), *t_mask, nh);
      x = fused_add_norm(ctx, fused_dense(ctx, context, attn_out), x, layer.attn_norm.weight, layer.attn_norm.bias, eps);
      // The activation is handed to the fused product here, whereas the plain path applies it as a
      // separate step.
      ggml_tensor* inter = fused_dense(ctx, x, intermediate, shape_.hidden_act);
      x = fused_add_norm(ctx, fused_dense(ctx, inter, output), x, layer.out_norm.weight, layer.out_norm.bias, eps);
      continue;
    }
    ggml_tensor* mixed = self_attention(ctx, x, layer.query, layer.key, layer.value, nh, L, B, *t_mask);
    x = norm(ggml_add(ctx, dense(mixed, layer.attn_out), x), layer.attn_norm);
    ggml_tensor* inter = activation(dense(x, layer.intermediate));
    x = norm(ggml_add(ctx, dense(inter, layer.output), x), layer.out_norm);
  }
  // Only the last layer's states are asked for. They come back as rows * length * hidden_size
  // floats, which run_group appends directly.
  ggml_tensor* const outs[] = {x};
  auto values = g.compute(outs, threads);
  if (!values) return std::unexpected(values.error());
  return std::move((*values)[0]);
}

}  // namespace ovra::model::tensor
