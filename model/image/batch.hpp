// The image entry of the vision encoders: each image of a batch read, decoded and preprocessed in
// order, stacked channels first.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model/image/image.hpp"

#include <cstdint>
#include <vector>

namespace ovra::model::image {

// [n, 3, size, size] for the n images, in order. The first image that cannot be read (IoError) or
// decoded (ImageError) fails the whole batch.
ModelResult<std::vector<float>> preprocess_batch(ImageInputs images, std::uint32_t size = 224);

}  // namespace ovra::model::image
