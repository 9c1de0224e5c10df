// The decoders behind image::decode, one per format family, and the checked byte access they share.
// Every size, count and offset read from an image is checked against its bytes before it is used.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/image/image.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace ovra::model::image::detail {

using Bytes = std::span<const std::uint8_t>;
using Decoded = std::expected<RgbImage, ImageError>;

ImageError image_error(std::string text);
// "the image could not be decoded: {why}"
ImageError damaged(std::string_view why);

// Refuses, before anything is allocated, an image whose pixels in their stored form (bands samples of
// `sample_bytes` each) would exceed MAX_IMAGE_BYTES, and an empty one. Then allocates its RGB
// samples.
std::expected<RgbImage, ImageError> allocate(std::uint64_t width, std::uint64_t height, std::uint64_t bands,
                                             std::uint64_t sample_bytes, SampleType type);

inline void set_rgb(RgbImage& image, std::size_t x, std::size_t y, float r, float g, float b) {
  const std::size_t i = (y * image.width + x) * 3;
  image.set(i, r);
  image.set(i + 1, g);
  image.set(i + 2, b);
}

// A channel of a packed pixel given by its bit mask, scaled to 0..255. A mask of non-adjacent bits
// is refused when the mask is read, so only contiguous masks reach `value`.
struct MaskChannel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  static std::optional<MaskChannel> of(std::uint32_t mask);
  float value(std::uint32_t pixel) const {
    return max == 0 ? 0.0f : static_cast<float>(((pixel & mask) >> shift) * 255.0 / max);
  }
};

// `short_side` above 0 lets a JPEG or WebP decode at a reduced size whose short side is still at
// least twice it (the codec's own scaling, far cheaper than decoding every pixel).
Decoded decode_with_vips(ImageFormat format, Bytes bytes, std::uint32_t short_side = 0);
Decoded decode_bmp(Bytes bytes);
Decoded decode_ico(Bytes bytes);
Decoded decode_tga(Bytes bytes);
Decoded decode_dds(Bytes bytes);
Decoded decode_farbfeld(Bytes bytes);
Decoded decode_qoi(Bytes bytes);
Decoded decode_pam(Bytes bytes);
Decoded decode_exr(Bytes bytes);

}  // namespace ovra::model::image::detail
