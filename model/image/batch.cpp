// The image entry of the vision encoders: a batch's readers turned into one stacked tensor.
#include "model/image/batch.hpp"

#include "runtime/host/hooks.hpp"

namespace ovra::model::image {

ModelResult<std::vector<float>> preprocess_batch(ImageInputs images, std::uint32_t size) {
  const std::size_t one = 3ull * size * size;
  std::vector<float> stacked;
  stacked.reserve(images.size() * one);
  std::vector<std::uint8_t> bytes;
  for (auto& reader : images) {
    // A cancelled statement stops between images rather than after the whole batch.
    if (ovra::runtime::host::cancel::is_canceled()) return std::unexpected(ModelError(ImageError{"image decoding canceled", nullptr}));
    bytes.clear();
    if (auto read = reader->read_to_end(bytes); !read) return std::unexpected(ModelError(std::move(read.error())));
    reader.reset();  // the reader is consumed; its buffer is not kept while the next image decodes
    auto tensor = preprocess(bytes, size);
    if (!tensor) return std::unexpected(ModelError(std::move(tensor.error())));
    stacked.insert(stacked.end(), tensor->begin(), tensor->end());
  }
  return stacked;
}

}  // namespace ovra::model::image
