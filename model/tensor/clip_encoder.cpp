/*
 * Maps token sequences and images to feature vectors of one common width with the two transformer
 * towers of a CLIP model, computed by ggml. create checks the shape, finds every weight by name
 * and packs the dense ones; the encoder is only read afterwards. text_features and image_features
 * each cut their batch into slices and build one graph per slice: embeddings, the shared encode
 * loop, a normalisation, one pooled token per row and a projection. encode has a fused and a plain
 * path, and the caller picks one by which mask it fills in. Features are returned as projected,
 * without scaling to unit length.
 */
#include "model/tensor/clip_encoder.hpp"

#include "model/tensor/fused_ops.hpp"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <string>

namespace ovra::model::tensor {

namespace {

TensorError error(std::string text) { return TensorError{std::move(text), nullptr}; }

// Attention scores take heads × tokens² floats per row; slices keep them near this many.
constexpr std::size_t SCORE_BUDGET = std::size_t{32} << 20;

// Rows per graph, at least one even when a single row is over the budget. The inner maximum keeps
// the divisor above zero. Text with 8 heads and 77 tokens takes 47432 floats per row, so 707 rows
// fit; images with 12 heads and 50 tokens take 30000, so 1118 fit.
std::size_t slice_rows(std::size_t heads, std::size_t tokens) {
  return std::max<std::size_t>(1, SCORE_BUDGET / std::max<std::size_t>(1, heads * tokens * tokens));
}

}  // namespace

ClipShape ClipShape::vit_b32() {
  ClipShape s;
  // The tower values are positional and follow the field order of ClipTowerShape, so reordering
  // its fields would silently change this model.
  s.text = {512, 2048, 12, 8};
  s.vocab_size = 49408;
  s.max_positions = 77;
  s.vision = {768, 3072, 12, 12};
  // 224 / 32 gives 7 patches a side, 49 in all, and the class token makes 50 tokens per image.
  s.image_size = 224;
  s.patch_size = 32;
  s.projection = 512;
  return s;
}

std::expected<ClipEncoder, TensorError> ClipEncoder::create(ClipShape shape, WeightStore weights) {
  // The zero tests stand before the remainder because they guard its divisor; the same holds for
  // patch_size below.
  for (const ClipTowerShape* t : {&shape.text, &shape.vision})
    if (t->heads == 0 || t->hidden == 0 || t->hidden % t->heads != 0)
      return std::unexpected(error("the hidden width is not a multiple of the attention heads"));
  if (shape.patch_size == 0 || shape.image_size % shape.patch_size != 0)
    return std::unexpected(error("the image size is not a multiple of the patch size"));
  ClipEncoder e;
  e.shape_ = shape;
  e.weights_ = std::make_unique<WeightStore>(std::move(weights));
  const WeightStore& w = *e.weights_;
  // Lets the lookups below be written without a check after each one. Once this is set, find
  // returns null for everything, so no tensor may be used until it has been tested at the end.
  std::optional<TensorError> failed;
  // Every weight by name with its shape (ggml order, innermost first); the first failure is kept.
  auto find = [&](const std::string& name, std::vector<std::int64_t> ne) -> ggml_tensor* {
    if (failed) return nullptr;
    auto t = w.get(name);
    if (!t) {
      failed = TensorError{std::format("weight {} not found", name), nullptr, TensorErrorKind::TensorNotFound};
      return nullptr;
    }
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
      // Dimensions not listed must be 1: a bias asked for as {512} has to be 512 x 1 x 1 x 1.
      const std::int64_t want = d < static_cast<int>(ne.size()) ? ne[d] : 1;
      if ((*t)->ne[d] != want) {
        failed = error(std::format("weight {} has an unexpected shape", name));
        return nullptr;
      }
    }
    return *t;
  };
  // Fills one tower. Text and vision use the same names below their prefix, so only the prefix and
  // the sizes differ.
  auto tower = [&](const std::string& prefix, const ClipTowerShape& s, Tower& out) {
    const auto H = static_cast<std::int64_t>(s.hidden), I = static_cast<std::int64_t>(s.intermediate);
    out.shape = s;
    auto dense = [&](const std::string& base, std::int64_t in, std::int64_t n) {
      return Dense{find(base + ".weight", {in, n}), find(base + ".bias", {n})};
    };
    auto norm = [&](const std::string& base) { return Norm{find(base + ".weight", {H}), find(base + ".bias", {H})}; };
    for (std::size_t i = 0; i < s.layers; ++i) {
      const std::string l = std::format("{}.encoder.layers.{}.", prefix, i);
      // The initialisers are positional and must follow the fields of Layer. The shape check would
      // not notice q_proj and k_proj exchanged, since both are H x H.
      out.layers.push_back(Layer{norm(l + "layer_norm1"), norm(l + "layer_norm2"), dense(l + "self_attn.q_proj", H, H),
                                 dense(l + "self_attn.k_proj", H, H), dense(l + "self_attn.v_proj", H, H),
                                 dense(l + "self_attn.out_proj", H, H), dense(l + "mlp.fc1", H, I),
                                 dense(l + "mlp.fc2", I, H)});
    }
  };
  const auto Ht = static_cast<std::int64_t>(shape.text.hidden), Hv = static_cast<std::int64_t>(shape.vision.hidden);
  const auto P = static_cast<std::int64_t>(shape.patch_size), D = static_cast<std::int64_t>(shape.projection);
  e.token_embedding_ = find("text_model.embeddings.token_embedding.weight", {Ht, static_cast<std::int64_t>(shape.vocab_size)});
  e.text_positions_ =
      find("text_model.embeddings.position_embedding.weight", {Ht, static_cast<std::int64_t>(shape.max_positions)});
  tower("text_model", shape.text, e.text_);
  e.final_norm_ = {find("text_model.final_layer_norm.weight", {Ht}), find("text_model.final_layer_norm.bias", {Ht})};
  e.text_projection_ = find("text_projection.weight", {Ht, D});
  e.class_embedding_ = find("vision_model.embeddings.class_embedding", {Hv});
  // Innermost first: patch width, patch height, three channels, then one kernel per output
  // feature. image_features flattens the first three and relies on this order.
  e.patch_embedding_ = find("vision_model.embeddings.patch_embedding.weight", {P, P, 3, Hv});
  // One position per patch plus one for the class token, which takes row 0.
  e.vision_positions_ = find("vision_model.embeddings.position_embedding.weight",
                             {Hv, static_cast<std::int64_t>(shape.patches() + 1)});
  // "pre_layrnorm" is how the published CLIP checkpoints spell this name; correcting it would make
  // the lookup fail.
  e.pre_norm_ = {find("vision_model.pre_layrnorm.weight", {Hv}), find("vision_model.pre_layrnorm.bias", {Hv})};
  tower("vision_model", shape.vision, e.vision_);
  e.post_norm_ = {find("vision_model.post_layernorm.weight", {Hv}), find("vision_model.post_layernorm.bias", {Hv})};
  e.visual_projection_ = find("visual_projection.weight", {Hv, D});
  // Must come before packing, as some of the pointers gathered so far are null after a failure.
  if (failed) return std::unexpected(std::move(*failed));
  // Both towers are complete here, so their layer vectors no longer grow and the addresses taken
  // below stay valid.
  std::vector<Dense*> to_pack;
  for (Tower* t : {&e.text_, &e.vision_})
    for (Layer& l : t->layers) to_pack.insert(to_pack.end(), {&l.query, &l.key, &l.value, &l.out, &l.fc1, &l.fc2});
  if (auto packed = pack_dense(*e.weights_, to_pack); !packed) return std::unexpected(packed.error());
  return e;
}

// Runs x through every layer of a tower. A set attend.keep selects the fused operations; otherwise
// the plain ones run with attend.mask, which may be null for no masking. The plain path does not
// read attend.causal, so a causal tower must bring its causal mask, and only that path uses tokens
// and rows.
ggml_tensor* ClipEncoder::encode(ggml_context* ctx, const Tower& tower, ggml_tensor* x, std::int64_t tokens,
                                 std::int64_t rows, const Attend& attend) const {
  const auto heads = static_cast<std::int64_t>(tower.shape.heads);
  const auto eps = static_cast<float>(shape_.layer_norm_eps);
  if (attend.keep) {
    for (const Layer& layer : tower.layers) {
      const DenseWeights qkv[] = {dense_weights(layer.query), dense_weights(layer.key), dense_weights(layer.value)};
      const DenseWeights fc1[] = {dense_weights(layer.fc1)};
      // Each sublayer normalises its input but adds its output to the unnormalised x, so the sum
      // is never normalised inside the loop. That is why both callers apply one more normalisation
      // after encode.
      ggml_tensor* h = fused_norm(ctx, x, layer.norm1.weight, layer.norm1.bias, eps);
      ggml_tensor* mixed = fused_attention(ctx, fused_dense(ctx, h, qkv), attend.keep, heads, attend.causal);
      x = fused_dense_add(ctx, mixed, dense_weights(layer.out), x);
      h = fused_dense(ctx, fused_norm(ctx, x, layer.norm2.weight, layer.norm2.bias, eps), fc1, Activation::QuickGelu);
      x = fused_dense_add(ctx, h, dense_weights(layer.fc2), x);
    }
    return x;
  }
  // x·σ(1.702x) from exact f32 operations: ggml's own quick GELU reads a half-precision table.
  auto quick_gelu = [&](ggml_tensor* t) { return ggml_mul(ctx, t, ggml_sigmoid(ctx, ggml_scale(ctx, t, 1.702f))); };
  for (const Layer& layer : tower.layers) {
    // Must stay equivalent to the fused loop above: normalise, attend, project, add, then the same
    // around fc1 and fc2.
    ggml_tensor* mixed = self_attention(ctx, layer_norm(ctx, x, layer.norm1, eps), layer.query, layer.key,
                                        layer.value, heads, tokens, rows, attend.mask);
    x = ggml_add(ctx, x, linear(ctx, mixed, layer.out));
    x = ggml_add(ctx, x, linear(ctx, quick_gelu(linear(ctx, layer_norm(ctx, x, layer.norm2, eps), layer.fc1)), layer.fc2));
  }
  return x;
}

std::expected<std::vector<float>, TensorError> ClipEncoder::text_features(const std::vector<std::int32_t>& ids,
                                                                          std::size_t rows, std::size_t length) const {
  // No rows is a valid empty batch, but rows without tokens are an error, since there would be no
  // token to pool.
  if (rows == 0) return std::vector<float>{};
  if (length == 0) return std::unexpected(error("a token sequence is empty"));
  if (length > shape_.max_positions)
    return std::unexpected(error(std::format("the token sequence of {} exceeds the {} positions of the model", length,
                                             shape_.max_positions)));
  if (ids.size() != rows * length) return std::unexpected(error("the ids do not match the batch shape"));
  // Ids are used as row indices into the token embedding, so each one is checked before the first
  // graph is built.
  for (auto id : ids)
    if (id < 0 || static_cast<std::size_t>(id) >= shape_.vocab_size)
      return std::unexpected(error(std::format("token id {} is outside the vocabulary of {}", id, shape_.vocab_size)));
  const auto L = static_cast<std::int64_t>(length), H = static_cast<std::int64_t>(shape_.text.hidden);
  std::vector<float> out;
  out.reserve(rows * shape_.projection);
  // The slices run one after another and each graph uses all compute threads, so the score budget
  // applies to one graph at a time.
  const std::size_t slice = slice_rows(shape_.text.heads, length);
  for (std::size_t r0 = 0; r0 < rows; r0 += slice) {
    const std::size_t n = std::min(slice, rows - r0);
    const auto B = static_cast<std::int64_t>(n);
    Graph g(48 * shape_.text.layers + 64);
    ggml_context* ctx = g.ctx();
    if (!ctx) return std::unexpected(error("could not make the graph context"));
    std::vector<std::int32_t> positions(n * length), pooled(n);
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i % length);
    // Each row is read at the first position of its largest id (the end-of-text token).
    for (std::size_t b = 0; b < n; ++b) {
      const auto* row = ids.data() + (r0 + b) * length;
      // The index counts tokens within this slice, not within the whole batch, because the graph
      // holds only the slice's rows. With 77 tokens per row, row 2 of the slice with its largest
      // id in column 5 is read at 2 * 77 + 5 = 159.
      pooled[b] = static_cast<std::int32_t>(b * length + static_cast<std::size_t>(std::max_element(row, row + length) - row));
    }
    const bool fused = fused_ops_available();
    // No padding mask is needed: under causal attention the pooled token sees only itself and what
    // stands before it, so tokens after it cannot change the features.
    std::vector<float> causal;
    if (fused) {
      causal.assign(n * length, 1.0f);  // every token kept; the operation masks later keys itself
    } else {
      // One square mask serves all rows and heads. For three tokens its lines are 0 x x, 0 0 x and
      // 0 0 0, where x is the lowest float and removes a later key.
      causal.assign(length * length, 0.0f);
      for (std::size_t q = 0; q < length; ++q)
        for (std::size_t k = q + 1; k < length; ++k) causal[q * length + k] = std::numeric_limits<float>::lowest();
    }
    auto t_ids = g.input_i32({L * B}, std::vector<std::int32_t>(ids.begin() + static_cast<std::ptrdiff_t>(r0 * length),
                                                                ids.begin() + static_cast<std::ptrdiff_t>((r0 + n) * length)));
    auto t_pos = g.input_i32({L * B}, std::move(positions));
    auto t_pool = g.input_i32({B}, std::move(pooled));
    // The vector holds n * length values in the fused case and length * length otherwise, so this
    // choice of shape must agree with the branch that filled it.
    auto t_mask = fused ? g.input({L, B}, std::move(causal)) : g.input({L, L}, std::move(causal));
    for (auto* t : {&t_ids, &t_pos, &t_pool, &t_mask})
      if (!*t) return std::unexpected(t->error());
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, token_embedding_, *t_ids), ggml_get_rows(ctx, text_positions_, *t_pos));
    // Exactly one of the two pointers is set, and that decides the path encode takes. The flag
    // makes the fused attention causal, as its mask of ones hides nothing.
    x = encode(ctx, text_, x, L, B, fused ? Attend{nullptr, *t_mask, true} : Attend{*t_mask, nullptr, true});
    x = layer_norm(ctx, x, final_norm_, static_cast<float>(shape_.layer_norm_eps));
    // Picks one row of width H per text and multiplies by the {H, D} projection, giving D features
    // for each. Flattening to L * B rows is what makes the indices in pooled valid.
    ggml_tensor* features = ggml_mul_mat(ctx, text_projection_, ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, H, L * B), *t_pool));
    ggml_tensor* const outs[] = {features};
    auto values = g.compute(outs, compute_threads());
    if (!values) return std::unexpected(values.error());
    // Appending slice after slice keeps the input order, so the features of text r start at r *
    // projection.
    out.insert(out.end(), (*values)[0].begin(), (*values)[0].end());
  }
  return out;
}

// Expects each image as three full channel planes of S x S floats, one image after another.
std::expected<std::vector<float>, TensorError> ClipEncoder::image_features(const std::vector<float>& pixels,
                                                                           std::size_t count) const {
  if (count == 0) return std::vector<float>{};
  const std::size_t S = shape_.image_size, P = shape_.patch_size, grid = S / P, patches = grid * grid;
  if (pixels.size() != count * 3 * S * S) return std::unexpected(error("the pixels do not match the batch shape"));
  const auto Hv = static_cast<std::int64_t>(shape_.vision.hidden), T = static_cast<std::int64_t>(patches + 1);
  // Samples in one patch over all channels: 3 * 32 * 32 = 3072 for patches of 32.
  const auto K = static_cast<std::int64_t>(3 * P * P);
  std::vector<float> out;
  out.reserve(count * shape_.projection);
  const std::size_t slice = slice_rows(shape_.vision.heads, patches + 1);
  for (std::size_t i0 = 0; i0 < count; i0 += slice) {
    const std::size_t n = std::min(slice, count - i0);
    const auto B = static_cast<std::int64_t>(n);
    // The patch convolution as a product: each patch's samples in the kernel's (channel, row,
    // column) order, one column per patch.
    std::vector<float> columns(n * patches * 3 * P * P);
    // dst only moves forward, through all the loops, so their nesting defines the layout: image,
    // patch row, patch column, channel, then line within the patch. Reordering them would pair
    // samples with the wrong kernel weights or patches with the wrong positions.
    float* dst = columns.data();
    for (std::size_t b = 0; b < n; ++b) {
      const float* image = pixels.data() + (i0 + b) * 3 * S * S;
      for (std::size_t gy = 0; gy < grid; ++gy)
        for (std::size_t gx = 0; gx < grid; ++gx)
          for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t y = 0; y < P; ++y) {
              // Start of line y of the patch within channel c. With S = 224, P = 32, c = 1, gy =
              // 2, gx = 3 and y = 5 this is (224 + 64 + 5) * 224 + 96 = 65728.
              const float* src = image + (c * S + gy * P + y) * S + gx * P;
              dst = std::copy(src, src + P, dst);
            }
    }
    std::vector<std::int32_t> class_rows(n);
    // The class token comes first in each image's T tokens, so with T = 50 the rows to read are 0,
    // 50, 100 and so on.
    for (std::size_t b = 0; b < n; ++b) class_rows[b] = static_cast<std::int32_t>(b * static_cast<std::size_t>(T));
    Graph g(48 * shape_.vision.layers + 64);
    ggml_context* ctx = g.ctx();
    if (!ctx) return std::unexpected(error("could not make the graph context"));
    const bool fused = fused_ops_available();
    auto t_columns = g.input({K, static_cast<std::int64_t>(patches) * B}, std::move(columns));
    auto t_class = g.input_i32({B}, std::move(class_rows));
    if (!t_columns) return std::unexpected(t_columns.error());
    if (!t_class) return std::unexpected(t_class.error());
    // Inputs only where the graph reads them (ggml gives the others no memory): for the fused
    // operations, every token kept and the convolution's absent bias.
    ggml_tensor* keep = nullptr;
    // Flattens each kernel to K weights without moving data. The innermost dimension is the patch
    // width, then height, then channel, which is the order in which the columns were filled.
    ggml_tensor* kernel = ggml_reshape_2d(ctx, patch_embedding_, K, Hv);
    ggml_tensor* embeds = nullptr;
    if (fused) {
      auto t_keep = g.input({T, B}, std::vector<float>(static_cast<std::size_t>(T * B), 1.0f));
      auto t_no_bias = g.input({Hv}, std::vector<float>(static_cast<std::size_t>(Hv), 0.0f));
      if (!t_keep) return std::unexpected(t_keep.error());
      if (!t_no_bias) return std::unexpected(t_no_bias.error());
      // Without the fused operations keep stays null, and encode then takes its plain path with no
      // mask.
      keep = *t_keep;
      const DenseWeights convolution[] = {{kernel, *t_no_bias}};
      embeds = fused_dense(ctx, *t_columns, convolution);
    } else {
      embeds = ggml_mul_mat(ctx, kernel, *t_columns);
    }
    // Separates the images again, so that a class token can be put in front of each one's patches.
    embeds = ggml_reshape_3d(ctx, embeds, Hv, static_cast<std::int64_t>(patches), B);
    // The new tensor only tells ggml_repeat the target shape, one class embedding per image; its
    // contents are not read.
    ggml_tensor* cls = ggml_repeat(ctx, ggml_reshape_3d(ctx, class_embedding_, Hv, 1, 1), ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Hv, 1, B));
    // Joined along the token dimension with the class token first, to match row 0 of the positions
    // and the indices in class_rows. The {Hv, T} positions are then repeated over all images.
    ggml_tensor* x = ggml_add(ctx, ggml_concat(ctx, cls, embeds, 1), vision_positions_);
    const auto eps = static_cast<float>(shape_.layer_norm_eps);
    x = ggml_reshape_2d(ctx, x, Hv, T * B);
    x = fused ? fused_norm(ctx, x, pre_norm_.weight, pre_norm_.bias, eps) : layer_norm(ctx, x, pre_norm_, eps);
    // Not causal: each token attends to all patches of its image and to the class token.
    x = encode(ctx, vision_, x, T, B, Attend{nullptr, keep, false});
    // Only the class token of each image is kept, and the final normalisation comes after the
    // choice. As it works on each row by itself, the result is the same as normalising all tokens
    // first, with less work.
    ggml_tensor* pooled = ggml_get_rows(ctx, x, *t_class);
    pooled = layer_norm(ctx, pooled, post_norm_, eps);
    // Projects to the same width D as the text features, so that the two kinds of vector can be
    // compared.
    ggml_tensor* features = ggml_mul_mat(ctx, visual_projection_, pooled);
    ggml_tensor* const outs[] = {features};
    auto values = g.compute(outs, compute_threads());
    if (!values) return std::unexpected(values.error());
    out.insert(out.end(), (*values)[0].begin(), (*values)[0].end());
  }
  return out;
}

}  // namespace ovra::model::tensor
