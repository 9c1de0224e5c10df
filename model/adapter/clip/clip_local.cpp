/*
 * Embeds texts and images with CLIP so that both can be compared in one vector space. Loading
 * checks that the tokenizer knows the end-of-text token, whose id then serves as padding for the
 * adapter's lifetime. Texts pass through tokenizing, end padding and the text tower; images
 * through preprocessing and the image tower. Both paths end in the same step, which scales each
 * row to unit length and splits the flat result into one vector per input.
 */
#include "model/adapter/clip/clip_local.hpp"

#include "model/embedding/math.hpp"
#include "model/image/batch.hpp"
#include "model/local/load.hpp"

#include <algorithm>
#include <format>

namespace ovra::model {

namespace {

using tokenizer::Tokenizer;

constexpr std::string_view END_OF_TEXT = "<|endoftext|>";

// Rows of `features` ([rows][width]) as unit vectors.
ModelResult<std::vector<Embedding>> unit_rows(std::vector<float> features, std::size_t rows, std::size_t width) {
  // The features must hold exactly rows * width floats, row after row; with a width of 512, row 1
  // is copied from values 512 to 1023.
  auto normal = math::normalize_l2(math::Tensor{{rows, width}, std::move(features)});
  if (!normal) return std::unexpected(std::move(normal.error()));
  std::vector<Embedding> out(rows);
  for (std::size_t r = 0; r < rows; ++r)
    out[r].assign(normal->data.begin() + static_cast<std::ptrdiff_t>(r * width),
                  normal->data.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
  return out;
}

}  // namespace

ModelResult<std::unique_ptr<ClipLocalAdapter>> ClipLocalAdapter::create(Model model) {
  return create(std::move(model), tensor::ClipShape::vit_b32());
}

// The shape is the caller's and no config.json is loaded, so weights are always read against this
// shape. The build step captures it by reference and must therefore run before this function
// returns.
ModelResult<std::unique_ptr<ClipLocalAdapter>> ClipLocalAdapter::create(Model model, tensor::ClipShape shape) {
  auto config = ClipConfig::from_configuration(model.options);
  if (!config) return std::unexpected(ModelError(std::move(config).error()));
  if (auto runtime = tensor::ensure_ggml_runtime(); !runtime) return std::unexpected(runtime.error());
  local::LoadSteps<ClipLocalAdapter, Tokenizer> steps;
  steps.tag = "clip_local";
  steps.files = {"model.safetensors", "tokenizer.json"};
  steps.weights_file = "model.safetensors";
  steps.tokenizer = [](const std::filesystem::path& p) -> ModelResult<Tokenizer> {
    auto tok = Tokenizer::from_file(p);
    if (!tok) return std::unexpected(std::move(tok.error()));
    // The pad id comes from the model's own vocabulary: an added token of that name is not it.
    if (!tok->model_token_to_id(END_OF_TEXT)) return std::unexpected(ModelError("Pad token does not exist"));
    return std::move(*tok);
  };
  steps.build = [&shape](local::LoadedParts<Tokenizer>& parts) -> ModelResult<std::unique_ptr<ClipLocalAdapter>> {
    auto encoder = tensor::ClipEncoder::create(shape, std::move(parts.weights));
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    // Read into its own variable before the tokenizer is moved: inside the argument list below,
    // the move could be evaluated first.
    const std::uint32_t pad = *parts.tokenizer->model_token_to_id(END_OF_TEXT);
    return std::make_unique<ClipLocalAdapter>(std::move(*encoder), std::move(*parts.tokenizer), pad);
  };
  return local::load_with_retry(local::LoadRequest{config->model, config->revision, config->cache_dir}, steps);
}

ModelResult<std::vector<std::vector<std::int32_t>>> ClipLocalAdapter::token_ids(
    std::span<const std::string_view> texts) const {
  // The file's own truncation and padding stand; the batch is then padded with the end-of-text id.
  // Padding that makes every text longer than the positions is refused before it is made: it would
  // fail the batch anyway, after a copy of that length for each text.
  const std::size_t positions = encoder_.shape().max_positions;
  if (const auto& padding = tokenizer_.padding()) {
    // Either setting alone forces a minimum length on each text. With 77 positions, a fixed length
    // of 100 or a multiple of 128 is refused, while a multiple of 8 passes.
    const std::size_t least =
        std::max(padding->fixed_length.value_or(0), padding->pad_to_multiple_of.value_or(0));
    if (least > positions)
      return std::unexpected(TensorError{
          std::format("the token sequence of {} exceeds the {} positions of the model", least, positions),
          nullptr});
  }
  auto encodings = tokenizer_.encode_batch(texts, true);
  if (!encodings) return std::unexpected(std::move(encodings.error()));
  // The encodings may differ in length, so the longest sets the row length. For lengths 3 and 5,
  // both rows get 5 ids, the first ending in two pad ids.
  std::size_t length = 0;
  for (const auto& e : *encodings) length = std::max(length, e.size());
  std::vector<std::vector<std::int32_t>> rows;
  rows.reserve(encodings->size());
  for (const auto& e : *encodings) {
    auto& row = rows.emplace_back();
    row.reserve(length);
    // Capped at the largest int32 so that the cast cannot make an id negative.
    for (auto id : e.ids) row.push_back(static_cast<std::int32_t>(std::min<std::uint32_t>(id, 0x7fffffff)));
    row.resize(length, static_cast<std::int32_t>(pad_id_));
  }
  return rows;
}

ModelResult<std::vector<Embedding>> ClipLocalAdapter::encode_batch(std::span<const std::string_view> texts) const {
  // The model cache calls with no texts too; that is no error.
  if (texts.empty()) return std::vector<Embedding>{};
  auto rows = token_ids(texts);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // All rows have this length after padding, and there is at least one row because an empty batch
  // has already returned. The encoder takes the ids as one flat array and relies on both facts.
  const std::size_t length = rows->front().size();
  std::vector<std::int32_t> ids;
  ids.reserve(rows->size() * length);
  for (const auto& row : *rows) ids.insert(ids.end(), row.begin(), row.end());
  auto features = encoder_.text_features(ids, rows->size(), length);
  if (!features) return std::unexpected(std::move(features.error()));
  return unit_rows(std::move(*features), rows->size(), encoder_.shape().projection);
}

ModelResult<std::vector<Embedding>> ClipLocalAdapter::encode_batch(ImageInputs images) const {
  if (images.empty()) return std::vector<Embedding>{};
  // Taken before the images are moved into preprocessing; afterwards their size could no longer be
  // relied on.
  const std::size_t count = images.size();
  auto pixels = image::preprocess_batch(std::move(images), static_cast<std::uint32_t>(encoder_.shape().image_size));
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  auto features = encoder_.image_features(*pixels, count);
  if (!features) return std::unexpected(std::move(features.error()));
  return unit_rows(std::move(*features), count, encoder_.shape().projection);
}

}  // namespace ovra::model
