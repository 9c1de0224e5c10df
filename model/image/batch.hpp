// The image entry of the vision encoders: each image of a batch read, then decoded and preprocessed
// in order by the sandbox process, stacked channels first.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model/image/image.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model::image {

// [n, 3, size, size] for the n images, in order. The first image that cannot be read (IoError) or
// decoded (ImageError) fails the whole batch; so does a crash or a limit of the sandbox process
// ("the image could not be decoded: the decoder stopped with signal 6"). The images are decoded by
// one process, started for the batch, on as many threads as the caller may use.
ModelResult<std::vector<float>> preprocess_batch(ImageInputs images, std::uint32_t size = 224);

// The sandbox's side (job "image"): arguments the size and the number of threads that decode side
// by side (1 when not given), input the images as length-prefixed bytes; a frame 'T' (the floats in
// native order) per image in order, or an error frame at the first that fails.
int preprocess_job(const std::vector<std::string>& args, std::string_view input,
                   const std::function<bool(std::string_view)>& write);

}  // namespace ovra::model::image
