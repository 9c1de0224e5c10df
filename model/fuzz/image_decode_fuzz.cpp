// libFuzzer over the sniff-and-decode entry: any bytes give pixels or an ImageError. Small decoded
// images also go through the resize and crop, whose taps depend on the decoded size.
#include "model/image/image.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovra::model::image;
  auto image = decode({data, size});
  if (!image) return 0;
  if (image->bytes.size() != image->sample_count() * sample_size(image->type)) __builtin_trap();
  // Large images cost time in the resize and nothing new in its taps.
  if (static_cast<std::uint64_t>(image->width) * image->height <= 1u << 16) {
    const auto tensor = crop_to_tensor(fill_resize(*image, 8), 8);
    if (tensor.size() != 3 * 8 * 8) __builtin_trap();
  }
  return 0;
}
