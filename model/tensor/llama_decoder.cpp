/*
 * Checks a Llama configuration, binds the named weights to tensors, and runs the decoder over new
 * tokens with a key/value cache the caller keeps. A shape comes from from_config, create turns it
 * and a weight store into a decoder, and step is then called with the same cache for each further
 * piece of the sequence. Each step builds a fresh graph, feeds the cached keys and values in as
 * inputs, and reads the new ones back as extra outputs next to the logits. The decoder itself
 * stays unchanged by a step; the progress of a sequence lives in the cache alone.
 */
#include "model/tensor/llama_decoder.hpp"

#include "model/tensor/config_checks.hpp"

#include <ggml.h>

#include <cmath>
#include <format>
#include <numbers>

namespace ovra::model::tensor {

namespace {

TensorError error(std::string text) { return TensorError{std::move(text), nullptr}; }

// Per rotary pair, how much the Llama 3 scaling slows it down: ggml divides each pair's angle by
// its factor. Pairs turning faster than the high-frequency wavelength keep their speed, slower
// than the low-frequency one are slowed by `factor`, and the band between blends the two.
std::vector<float> llama3_freq_factors(const LlamaShape& s) {
  // Needs rope_scaling to be set, and high_freq_factor above low_freq_factor as from_config
  // requires, because the blend divides by their difference.
  const LlamaRopeScaling& r = *s.rope_scaling;
  const auto dh = static_cast<std::int64_t>(s.head_dim());
  const auto factor = static_cast<float>(r.factor);
  const auto low = static_cast<float>(r.low_freq_factor);
  const auto high = static_cast<float>(r.high_freq_factor);
  const auto original = static_cast<float>(r.original_max_position_embeddings);
  // Dividing swaps the order: the larger high_freq_factor gives the shorter wavelength. With
  // original 8192, low 1 and high 4, the band runs from 2048 to 8192 positions.
  const float low_wavelen = original / low;
  const float high_wavelen = original / high;
  std::vector<float> out;
  for (std::int64_t i = 0; i < dh; i += 2) {
    const float inv = 1.0f / std::pow(static_cast<float>(s.rope_theta), static_cast<float>(i) / static_cast<float>(dh));
    const float wavelen = 2.0f * std::numbers::pi_v<float> / inv;
    float scaled = inv;
    if (wavelen > low_wavelen) {
      scaled = inv / factor;
    } else if (wavelen >= high_wavelen) {
      // Falls from 1 at the short end of the band to 0 at the long end, so the result joins both
      // neighbours without a jump. With original 8192, low 1, high 4 and factor 8, a wavelength of
      // 4096 gives smooth 1/3, scaled 5/12 of inv, and a stored factor of 2.4.
      const float smooth = (original / wavelen - low) / (high - low);
      scaled = (1.0f - smooth) * inv / factor + smooth * inv;
    }
    // Stored as a divisor, so an unscaled pair yields 1 and a fully slowed one yields `factor`.
    out.push_back(inv / scaled);
  }
  return out;
}

}  // namespace

std::expected<LlamaShape, ModelError> LlamaShape::from_config(const json::Value& config, bool use_flash_attention) {
  auto read = json::from_value<LlamaShape>(config);
  if (!read) return std::unexpected(ModelError(std::move(read).error()));
  LlamaShape s = std::move(*read);
  s.use_flash_attention = use_flash_attention;
  if (auto ok = check_sizes({{"hidden_size", s.hidden_size},
                             {"intermediate_size", s.intermediate_size},
                             {"vocab_size", s.vocab_size},
                             {"num_hidden_layers", s.num_hidden_layers},
                             {"num_attention_heads", s.num_attention_heads},
                             {"num_key_value_heads", s.kv_heads()},
                             {"max_position_embeddings", s.max_position_embeddings}});
      !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = check_epsilon("rms_norm_eps", s.rms_norm_eps); !ok)
    return std::unexpected(std::move(ok.error()));
  // Comes after the size checks because it divides by the head count. The head size must be even
  // since the rotary embedding turns its elements in pairs.
  if (s.hidden_size % s.num_attention_heads != 0 || s.head_dim() % 2 != 0)
    return std::unexpected(error(std::format("hidden_size {} does not split into {} heads of an even size",
                                             s.hidden_size, s.num_attention_heads)));
  // Each key/value head serves a whole number of query heads. ggml's matrix product asserts this
  // when it broadcasts, and a failed assertion would end the process instead of returning an
  // error.
  if (s.num_attention_heads % s.kv_heads() != 0)
    return std::unexpected(error(std::format("num_attention_heads {} is not a multiple of num_key_value_heads {}",
                                             s.num_attention_heads, s.kv_heads())));
  if (auto ok = check_positive("rope_theta", s.rope_theta); !ok)
    return std::unexpected(std::move(ok.error()));
  if (s.rope_scaling) {
    const auto& r = *s.rope_scaling;
    // A missing rope_type is accepted and handled as llama3.
    if (r.rope_type && *r.rope_type != "llama3")
      return std::unexpected(error(std::format("unsupported rope_scaling type \"{}\"", *r.rope_type)));
    for (auto [name, value] : {std::pair{"rope_scaling.factor", r.factor},
                               std::pair{"rope_scaling.low_freq_factor", r.low_freq_factor},
                               std::pair{"rope_scaling.high_freq_factor", r.high_freq_factor}})
      if (auto ok = check_positive(name, value); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok =
            check_size("rope_scaling.original_max_position_embeddings", r.original_max_position_embeddings);
        !ok)
      return std::unexpected(std::move(ok.error()));
    // The band between the two is blended by dividing by their difference, in 32-bit floats.
    if (!(static_cast<float>(r.high_freq_factor) > static_cast<float>(r.low_freq_factor)))
      return std::unexpected(
          error(std::format("rope_scaling.low_freq_factor {} is not below high_freq_factor {}",
                            r.low_freq_factor, r.high_freq_factor)));
  }
  return s;
}

std::expected<LlamaDecoder, TensorError> LlamaDecoder::create(LlamaShape shape, WeightStore weights) {
  LlamaDecoder d;
  d.shape_ = shape;
  // The tensor pointers collected below belong to this store, so the decoder has to own it for as
  // long as it uses them. On the heap the store keeps its address when the decoder is moved.
  d.weights_ = std::make_unique<WeightStore>(std::move(weights));
  const WeightStore& w = *d.weights_;
  // Shapes are given innermost first, so ne0 is the width a matrix consumes and ne1 the width it
  // produces; a vector has ne1 = 1. Checking them here turns a mismatched file into an error
  // before ggml's own assertions can meet it.
  auto find = [&](const std::string& name, std::int64_t ne0, std::int64_t ne1) -> std::expected<ggml_tensor*, TensorError> {
    auto t = w.get(name);
    if (!t) return std::unexpected(TensorError{std::format("weight {} not found", name), nullptr,
                                               TensorErrorKind::TensorNotFound});
    if ((*t)->ne[0] != ne0 || (*t)->ne[1] != ne1 || (*t)->ne[2] != 1 || (*t)->ne[3] != 1)
      return std::unexpected(error(std::format("weight {} has an unexpected shape", name)));
    return *t;
  };
  const auto H = static_cast<std::int64_t>(shape.hidden_size);
  const auto I = static_cast<std::int64_t>(shape.intermediate_size);
  const auto V = static_cast<std::int64_t>(shape.vocab_size);
  // Keys and values are narrower than the hidden size when heads are shared: 8 key/value heads of
  // size 128 give 1024, whatever the number of query heads.
  const auto KV = static_cast<std::int64_t>(shape.kv_heads() * shape.head_dim());
  auto embed = find("model.embed_tokens.weight", H, V);
  if (!embed) return std::unexpected(embed.error());
  auto norm = find("model.norm.weight", H, 1);
  if (!norm) return std::unexpected(norm.error());
  d.embed_ = *embed;
  d.norm_ = *norm;
  // A separate output matrix in the file wins even when the embeddings are marked as tied. The
  // embedding can stand in for it because both are [H, V]: one use picks rows by token id, the
  // other multiplies against all of them.
  if (auto head = find("lm_head.weight", H, V))
    d.head_ = *head;
  else if (shape.tie_word_embeddings)
    d.head_ = d.embed_;
  else
    return std::unexpected(head.error());
  for (std::uint64_t i = 0; i < shape.num_hidden_layers; ++i) {
    const std::string l = std::format("model.layers.{}.", i);
    struct Want {
      const char* name;
      std::int64_t ne0, ne1;
      ggml_tensor** into;
    };
    Layer layer{};
    // Each entry points into the local `layer`, which is copied into the decoder only after all
    // nine weights are found.
    const Want wants[] = {{"input_layernorm.weight", H, 1, &layer.attn_norm},
                          {"self_attn.q_proj.weight", H, H, &layer.q},
                          {"self_attn.k_proj.weight", H, KV, &layer.k},
                          {"self_attn.v_proj.weight", H, KV, &layer.v},
                          {"self_attn.o_proj.weight", H, H, &layer.o},
                          {"post_attention_layernorm.weight", H, 1, &layer.mlp_norm},
                          {"mlp.gate_proj.weight", H, I, &layer.gate},
                          {"mlp.up_proj.weight", H, I, &layer.up},
                          {"mlp.down_proj.weight", I, H, &layer.down}};
    for (const Want& want : wants) {
      auto t = find(l + want.name, want.ne0, want.ne1);
      if (!t) return std::unexpected(t.error());
      *want.into = *t;
    }
    d.layers_.push_back(layer);
  }
  // Depends on the shape alone, so it is worked out once here; without scaling it stays empty and
  // step passes ggml a null factor tensor.
  if (shape.rope_scaling) d.freq_factors_ = llama3_freq_factors(shape);
  return d;
}

std::expected<std::vector<float>, TensorError> LlamaDecoder::step(const std::vector<std::int32_t>& ids,
                                                                  LlamaKvCache& cache) const {
  const LlamaShape& s = shape_;
  if (ids.empty()) return std::unexpected(error("a decoder step needs at least one token"));
  const std::size_t past = cache.length;
  // Counts the cached tokens too, since the new ones take the positions after them.
  if (past + ids.size() > s.max_position_embeddings)
    return std::unexpected(error(std::format("sequence length {} exceeds max_position_embeddings {}",
                                             past + ids.size(), s.max_position_embeddings)));
  for (auto id : ids)
    if (id < 0 || static_cast<std::uint64_t>(id) >= s.vocab_size)
      return std::unexpected(error(std::format("token id {} is outside the vocabulary of {}", id, s.vocab_size)));
  const auto H = static_cast<std::int64_t>(s.hidden_size);
  const auto nh = static_cast<std::int64_t>(s.num_attention_heads);
  const auto nkv = static_cast<std::int64_t>(s.kv_heads());
  const auto dh = static_cast<std::int64_t>(s.head_dim());
  const auto n = static_cast<std::int64_t>(ids.size());
  const auto P = static_cast<std::int64_t>(past);
  const std::int64_t T = P + n;
  const auto eps = static_cast<float>(s.rms_norm_eps);
  // A new cache gets one empty key list and one empty value list per layer. If it already claims
  // tokens but has another number of layers, the step is refused.
  if (cache.keys.size() != layers_.size()) {
    cache.keys.assign(layers_.size(), {});
    cache.values.assign(layers_.size(), {});
    if (past != 0) return std::unexpected(error("the key/value cache does not belong to this model"));
  }

  // A layer adds at most 39 tensors, counting its two cache inputs, so 64 per layer leaves room.
  // Recount when adding operations to the loop.
  Graph g(64 * layers_.size() + 64);
  ggml_context* ctx = g.ctx();
  if (!ctx) return std::unexpected(error("could not make the graph context"));
  std::vector<std::int32_t> positions(ids.size());
  // Positions continue from the cache: with 5 tokens cached, 2 new ones get 5 and 6.
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(past + i);
  // Causal: query i (at position P + i) sees keys 0 .. P + i.
  std::vector<float> mask(static_cast<std::size_t>(T * n), 0.0f);
  // Minus infinity becomes a weight of zero in the softmax. With P = 2 and n = 2, T is 4: the
  // first row hides key 3 and the second hides nothing. A single new token therefore has an
  // all-zero mask.
  for (std::int64_t q = 0; q < n; ++q)
    for (std::int64_t k = P + q + 1; k < T; ++k) mask[static_cast<std::size_t>(q * T + k)] = -INFINITY;
  auto t_ids = g.input_i32({n}, ids);
  auto t_pos = g.input_i32({n}, std::move(positions));
  auto t_mask = g.input({T, n}, std::move(mask));
  if (!t_ids) return std::unexpected(t_ids.error());
  if (!t_pos) return std::unexpected(t_pos.error());
  if (!t_mask) return std::unexpected(t_mask.error());
  ggml_tensor* freq = nullptr;
  if (!freq_factors_.empty()) {
    // One factor per rotary pair, hence half the head size.
    auto t = g.input({dh / 2}, freq_factors_);
    if (!t) return std::unexpected(t.error());
    freq = *t;
  }

  auto rms = [&](ggml_tensor* x, ggml_tensor* weight) { return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight); };
  auto rope = [&](ggml_tensor* x) {
    // ggml matches the positions against the third axis, so this must run while the tokens are
    // still there, before the permutes. The NEOX mode turns element i together with element i +
    // dh/2 instead of its neighbour, and a different pairing would not fit the same weights. The
    // constants at the end leave ggml's own context extension off, so `freq` is the only
    // correction.
    return ggml_rope_ext(ctx, x, *t_pos, freq, static_cast<int>(dh), GGML_ROPE_TYPE_NEOX, 0,
                         static_cast<float>(s.rope_theta), 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  };
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // Slot 0 is held for the logits, known only after the loop; layer li then puts its keys at 1 +
  // 2·li and its values at 2 + 2·li.
  std::vector<ggml_tensor*> outputs{nullptr};
  ggml_tensor* x = ggml_get_rows(ctx, embed_, *t_ids);  // [H, n]
  for (std::size_t li = 0; li < layers_.size(); ++li) {
    const Layer& layer = layers_[li];
    ggml_tensor* h = rms(x, layer.attn_norm);
    ggml_tensor* q = rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.q, h), dh, nh, n));
    ggml_tensor* k = rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.k, h), dh, nkv, n));
    ggml_tensor* v = ggml_cont(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.v, h), dh, nkv, n));
    // Only the new tokens' keys and values are read back, not the joined ones. The keys are taken
    // after rotation, so cached keys must not be rotated again.
    outputs.push_back(k);
    outputs.push_back(v);
    ggml_tensor* keys = k;
    ggml_tensor* values = v;
    if (P > 0) {
      auto pk = g.input({dh, nkv, P}, cache.keys[li]);
      auto pv = g.input({dh, nkv, P}, cache.values[li]);
      if (!pk) return std::unexpected(pk.error());
      if (!pv) return std::unexpected(pv.error());
      // Joins along the token axis with the past first, the order the mask's columns assume.
      keys = ggml_concat(ctx, *pk, k, 2);
      values = ggml_concat(ctx, *pv, v, 2);
    }
    // Query head j reads key/value head j / (nh / nkv): ggml's matrix product broadcasts that way.
    ggml_tensor* kp = ggml_cont(ctx, ggml_permute(ctx, keys, 0, 2, 1, 3));     // [dh, T, nkv]
    ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));        // [dh, n, nh]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, values, 1, 2, 0, 3));   // [T, dh, nkv]
    // With 8 query heads and 2 key/value heads, query heads 0 to 3 read head 0 and 4 to 7 read
    // head 1. The one [T, n] mask is broadcast over all query heads.
    ggml_tensor* scores = ggml_add(ctx, ggml_scale(ctx, ggml_mul_mat(ctx, kp, qp), scale), *t_mask);  // [T, n, nh]
    ggml_tensor* attn = ggml_mul_mat(ctx, vt, ggml_soft_max(ctx, scores));                              // [dh, n, nh]
    // Brings the heads back next to dh and merges them, as dh · nh = H.
    attn = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, attn, 0, 2, 1, 3)), H, n);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.o, attn));
    h = rms(x, layer.mlp_norm);
    // The SiLU branch scales the `up` branch element by element at width I, before `down` returns
    // to H for the residual sum.
    ggml_tensor* gated = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, layer.gate, h)), ggml_mul_mat(ctx, layer.up, h));
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.down, gated));
  }
  // Only the last token's row goes through the final norm and the output matrix, so a long prompt
  // costs one vocabulary-sized product, not n.
  ggml_tensor* last = ggml_view_1d(ctx, x, H, static_cast<std::size_t>(n - 1) * x->nb[1]);
  outputs[0] = ggml_mul_mat(ctx, head_, rms(ggml_cont(ctx, last), norm_));
  auto values = g.compute(outputs, compute_threads());
  if (!values) return std::unexpected(values.error());
  // The cache grows only after the computation succeeded, so a failed one can be repeated with the
  // same ids. Tokens are the outermost axis, which makes appending the flat values the same as
  // extending that axis: 3 tokens with 2 heads of size 64 add 384 floats.
  for (std::size_t li = 0; li < layers_.size(); ++li) {
    auto& k = (*values)[1 + 2 * li];
    auto& v = (*values)[2 + 2 * li];
    cache.keys[li].insert(cache.keys[li].end(), k.begin(), k.end());
    cache.values[li].insert(cache.values[li].end(), v.begin(), v.end());
  }
  // Must advance together with the lists above, because the next step takes the shape of its cache
  // inputs from this length.
  cache.length = past + ids.size();
  return std::move((*values)[0]);
}

}  // namespace ovra::model::tensor
