// CLIP from the hub, run in the server process: texts and images into one vector space, each
// vector the projected tower output, L2-normalised.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/local_configs.hpp"
#include "model/tensor/clip_encoder.hpp"
#include "model/tokenizer/tokenizer.hpp"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ovra::model {

class ClipLocalAdapter final : public TextEncoderAdapter, public ImageEncoderAdapter {
 public:
  // The ViT-B/32 configuration whatever the repository; `image_size` of the options is not read.
  static ModelResult<std::unique_ptr<ClipLocalAdapter>> create(Model model);
  // The same with another fixed shape: the tests' tiny models.
  static ModelResult<std::unique_ptr<ClipLocalAdapter>> create(Model model, tensor::ClipShape shape);

  ClipLocalAdapter(tensor::ClipEncoder encoder, tokenizer::Tokenizer tok, std::uint32_t pad_id)
      : encoder_(std::move(encoder)), tokenizer_(std::move(tok)), pad_id_(pad_id) {}

  ModelResult<std::size_t> dims() const override { return encoder_.shape().projection; }
  // Queries are embedded as documents are.
  ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const override;
  ModelResult<std::vector<Embedding>> encode_batch(ImageInputs images) const override;

  // The batch's token ids as the towers read them: each text's encoding, padded at its end with
  // the end-of-text id to the longest; [rows][length].
  ModelResult<std::vector<std::vector<std::int32_t>>> token_ids(std::span<const std::string_view> texts) const;

 private:
  tensor::ClipEncoder encoder_;
  tokenizer::Tokenizer tokenizer_;
  std::uint32_t pad_id_;
};

}  // namespace ovra::model
