// Images for the vision encoders: the format guessed from the leading bytes, decoded through
// libvips' format-specific loaders (never its generic one), and turned into the channels-first
// [3, size, size] tensor that a CLIP-style encoder reads.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ovra::model::image {

enum class ImageFormat : std::uint8_t {
  Png, Jpeg, Gif, WebP, Tiff, Pnm, Hdr, OpenExr, Bmp, Ico, Tga, Dds, Farbfeld, Qoi, Avif, Pcx,
};

// Decoding one image may allocate at most this much for its pixels, as the header tells them.
inline constexpr std::uint64_t MAX_IMAGE_BYTES = 512ull << 20;

// The format whose signature the bytes start with; TGA, which has none, by a strict header check
// tried last. Nothing for bytes that match no format.
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> bytes) noexcept;
std::string_view mime_type(ImageFormat format) noexcept;

enum class SampleType : std::uint8_t { U8, U16, F32 };
constexpr std::size_t sample_size(SampleType type) noexcept {
  return type == SampleType::U8 ? 1 : type == SampleType::U16 ? 2 : 4;
}

// Three channels (grey copied, alpha dropped, CMYK converted), row-major and interleaved, in the
// decoded sample type: 0..255, 0..65535, or the float values as stored. Samples keep the type's own
// width, so that an image takes no more memory than its type needs.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SampleType type = SampleType::U8;
  std::vector<std::uint8_t> bytes;  // width × height × 3 samples of 1, 2 or 4 bytes, in native order

  std::size_t sample_count() const noexcept { return static_cast<std::size_t>(width) * height * 3; }
  float at(std::size_t i) const noexcept {
    switch (type) {
      case SampleType::U8: return bytes[i];
      case SampleType::U16: {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        return v;
      }
      case SampleType::F32: break;
    }
    float v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
  }
  // Integer types round and clamp `v` to their range.
  void set(std::size_t i, float v) noexcept {
    switch (type) {
      case SampleType::U8: bytes[i] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f)); return;
      case SampleType::U16: {
        const auto s = static_cast<std::uint16_t>(std::clamp(std::nearbyint(v), 0.0f, 65535.0f));
        std::memcpy(bytes.data() + 2 * i, &s, 2);
        return;
      }
      case SampleType::F32: std::memcpy(bytes.data() + 4 * i, &v, 4); return;
    }
  }
};

// libvips, started once per process on first use with its operation cache off and every loader
// blocked but the format-specific ones decode() calls. Its workers start with all signals blocked.
std::expected<void, ImageError> ensure_vips();

// Sniffs and decodes the first frame or page. Unknown, unsupported or damaged bytes, and images
// whose pixels would exceed MAX_IMAGE_BYTES, are an ImageError. With `short_side` above 0, a JPEG
// or WebP that is more than twice as large may come out scaled down by its codec, its short side
// still at least 2·short_side: for a caller that resizes to short_side next.
std::expected<RgbImage, ImageError> decode(std::span<const std::uint8_t> bytes, std::uint32_t short_side = 0);

// Scales so that the short side is `size` with a triangle filter, in the sample type, and keeps the
// centred size×size window of the result.
RgbImage fill_resize(const RgbImage& image, std::uint32_t size);
// A sample in 8-bit: 16-bit by v·255/65535, float by clamp(v,0,1)·255, rounded.
std::uint8_t to_u8(double v, SampleType type) noexcept;
// The centred size×size window of an image (all of a fill-resized one), channels first, each value
// v·2/255−1 of its 8-bit form.
std::vector<float> crop_to_tensor(const RgbImage& resized, std::uint32_t size);
// decode, fill_resize and crop_to_tensor.
std::expected<std::vector<float>, ImageError> preprocess(std::span<const std::uint8_t> bytes,
                                                         std::uint32_t size = 224);

}  // namespace ovra::model::image
