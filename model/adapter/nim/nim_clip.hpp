// Text and image embeddings in one space through an NVIDIA NIM CLIP service: one request per text
// or image, one after the other on the calling thread; an image travels as a base64 data URL.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/remote_configs.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

class NimClipAdapter final : public TextEncoderAdapter, public ImageEncoderAdapter {
 public:
  static ModelResult<std::unique_ptr<NimClipAdapter>> create(Model model);

  explicit NimClipAdapter(NimClipConfig config) : config_(std::move(config)) {}

  // One real request on every call, for either side.
  ModelResult<std::size_t> dims() const override;
  // Queries are embedded as documents are.
  ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const override;
  // An image of no recognised format fails before anything is sent for it; the first failure ends
  // the batch and the later images are not read.
  ModelResult<std::vector<Embedding>> encode_batch(ImageInputs images) const override;

  // The one exchange: {"encoding_format": "float", "input": [input], "model"} and the first vector
  // of the answer, refused when it is empty, holds a number beyond the float range or differs in
  // width from `first`, the first vector of the same call (null for the first itself).
  ModelResult<Embedding> request(std::string input, const Embedding* first = nullptr) const;

 private:
  NimClipConfig config_;
};

}  // namespace ovra::model
