/*
 * Turns a batch of texts into one unit-length vector per text with a BERT model run in this
 * process. The factory checks the options, readies ggml and hands a set of load steps to the
 * shared loader, which yields an adapter owning both encoder and tokenizer. Encoding then
 * tokenizes and pads the batch, lays ids and mask out as flat row-major arrays, runs the encoder
 * once and pools under the mask. An error at any stage ends the call, so a batch gives all its
 * vectors or none.
 */
#include "model/adapter/bert/bert_local.hpp"

#include "model/embedding/math.hpp"
#include "model/local/load.hpp"

#include <algorithm>
#include <format>

namespace ovra::model {

namespace {
using tokenizer::Tokenizer;
}

ModelResult<std::unique_ptr<BertLocalAdapter>> BertLocalAdapter::create(Model model) {
  auto config = BertConfig::from_configuration(model.options);
  if (!config) return std::unexpected(ModelError(std::move(config).error()));
  if (auto runtime = tensor::ensure_ggml_runtime(); !runtime) return std::unexpected(runtime.error());
  local::LoadSteps<BertLocalAdapter, Tokenizer> steps;
  steps.tag = "bert_local";
  steps.files = {"config.json", "tokenizer.json", "model.safetensors"};
  steps.weights_file = "model.safetensors";
  // Parsed here only for the error; the build step parses the same config again for the shape it
  // uses.
  steps.check_config = [](const json::Value& c) -> ModelResult<void> {
    auto shape = tensor::BertShape::from_config(c);
    if (!shape) return std::unexpected(std::move(shape.error()));
    return {};
  };
  steps.build = [](local::LoadedParts<Tokenizer>& parts) -> ModelResult<std::unique_ptr<BertLocalAdapter>> {
    auto shape = tensor::BertShape::from_config(*parts.config);
    if (!shape) return std::unexpected(std::move(shape.error()));
    auto encoder = tensor::BertEncoder::create(*shape, std::move(parts.weights));
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    return std::make_unique<BertLocalAdapter>(std::move(*encoder), std::move(*parts.tokenizer));
  };
  return local::load_with_retry(local::LoadRequest{config->model, config->revision, config->cache_dir}, steps);
}

ModelResult<std::vector<Embedding>> BertLocalAdapter::encode_batch(std::span<const std::string_view> texts) const {
  // The model cache calls with no texts too; that is no error.
  if (texts.empty()) return std::vector<Embedding>{};
  // Pad to the batch's longest encoding whatever the file says; its truncation stands.
  tokenizer::PaddingParams padding;
  auto encodings = tokenizer_.encode_batch(texts, true, padding);
  if (!encodings) return std::unexpected(std::move(encodings.error()));
  const std::size_t rows = encodings->size();
  // The early return for an empty batch is what makes front() valid here.
  const std::size_t length = encodings->front().size();
  std::vector<std::int32_t> ids;
  std::vector<float> mask;
  ids.reserve(rows * length);
  mask.reserve(rows * length);
  for (const auto& e : *encodings) {
    // The flat arrays have no row markers: a single shorter row would shift the ids of the rows
    // after it.
    if (e.size() != length) return std::unexpected(TensorError{"encodings of one batch differ in length", nullptr});
    for (std::size_t i = 0; i < length; ++i) {
      // Ids are unsigned; capping at the largest int32 keeps the cast from turning a huge id
      // negative.
      ids.push_back(static_cast<std::int32_t>(std::min<std::uint32_t>(e.ids[i], 0x7fffffff)));
      mask.push_back(static_cast<float>(e.attention_mask[i]));
    }
  }
  auto hidden = encoder_.forward(ids, mask, rows, length);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  const std::size_t h = encoder_.shape().hidden_size;
  // Over the real tokens only: averaged over the padding too, a text's vector would depend on the
  // longest text of its batch, and a document and the same query would not meet.
  auto pooled = math::normalize_embeddings(math::Tensor{{rows, length, h}, std::move(*hidden)}, mask);
  if (!pooled) return std::unexpected(std::move(pooled.error()));
  // Row r is the slice from r * h to (r + 1) * h: with h = 384, row 1 is values 384 to 767.
  std::vector<Embedding> out(rows);
  for (std::size_t r = 0; r < rows; ++r)
    out[r].assign(pooled->data.begin() + static_cast<std::ptrdiff_t>(r * h),
                  pooled->data.begin() + static_cast<std::ptrdiff_t>((r + 1) * h));
  return out;
}

}  // namespace ovra::model
