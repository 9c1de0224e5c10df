// DDS: the first surface of an uncompressed (bit-masked RGB, luminance) or DXT1/3/5 texture,
// with the plain or the DX10 header.
#include "model/image/decoders.hpp"

#include <array>
#include <cstring>
#include <format>

namespace ovra::model::image::detail {
namespace {

// Builds the word byte by byte, so neither the host's byte order nor the alignment of `at`
// matters. Nothing is checked here: the caller must know that at + 3 lies inside `b`. The top byte
// is widened before its shift because a value of 0x80 or more shifted by 24 does not fit an int.
std::uint32_t le32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Packs the characters in the order le32 reads them, so a code from the header compares directly:
// "DX10" gives 0x30315844, with 'D' (0x44) lowest.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return static_cast<std::uint32_t>(s[0]) | (static_cast<std::uint32_t>(s[1]) << 8) |
         (static_cast<std::uint32_t>(s[2]) << 16) | (static_cast<std::uint32_t>(s[3]) << 24);
}

enum : std::uint32_t { DDPF_ALPHAPIXELS = 0x1, DDPF_FOURCC = 0x4, DDPF_RGB = 0x40, DDPF_LUMINANCE = 0x20000 };
enum class Block : std::uint8_t { Dxt1, Dxt3, Dxt5 };

// The four colours of a block from its two 5-6-5 end points. The three-colour form (with black)
// applies only to DXT1 blocks whose first end point is not the larger.
void block_colours(const std::uint8_t* p, bool dxt1, std::array<std::array<float, 3>, 4>& out) {
  const std::uint32_t c0 = p[0] | (p[1] << 8), c1 = p[2] | (p[3] << 8);
  // Widens 5 or 6 bits to 8 by repeating the top bits below, so that both ends of the range are
  // exact: 31 becomes 248 | 7 = 255 and 0 stays 0, where a plain shift would stop at 248.
  auto expand = [](std::uint32_t c) {
    const std::uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    return std::array<float, 3>{static_cast<float>((r << 3) | (r >> 2)), static_cast<float>((g << 2) | (g >> 4)),
                                static_cast<float>((b << 3) | (b >> 2))};
  };
  out[0] = expand(c0);
  out[1] = expand(c1);
  for (std::size_t k = 0; k < 3; ++k) {
    // DXT3 and DXT5 take the four-colour form whatever the order of their end points. A channel
    // with ends 255 and 0 then gets 170 and 85 between them; in the three-colour form the one
    // value between is 127.5, kept as a fraction since the palette is in floats.
    if (!dxt1 || c0 > c1) {
      out[2][k] = (2 * out[0][k] + out[1][k]) / 3;
      out[3][k] = (out[0][k] + 2 * out[1][k]) / 3;
    } else {
      out[2][k] = (out[0][k] + out[1][k]) / 2;
      out[3][k] = 0;
    }
  }
}

Decoded decode_blocks(Bytes data, std::uint32_t width, std::uint32_t height, Block kind) {
  const std::size_t block_bytes = kind == Block::Dxt1 ? 8 : 16;
  // Blocks are stored whole even at the edges: a width of 5 takes (5 + 3) / 4 = 2 of them. The sum
  // is made in 64 bits, so a width near the 32-bit limit cannot wrap to a count of 0.
  const std::uint64_t bw = (static_cast<std::uint64_t>(width) + 3) / 4, bh = (static_cast<std::uint64_t>(height) + 3) / 4;
  auto out = allocate(width, height, 4, 1, SampleType::U8);
  if (!out) return out;
  // This count keeps the block pointer of the loop inside `data`, so it must come before the first
  // block is read.
  if (data.size() / block_bytes < bw * bh) return std::unexpected(damaged("the DDS block data is truncated"));
  RgbImage& image = *out;
  std::array<std::array<float, 3>, 4> colours;
  for (std::uint64_t by = 0; by < bh; ++by)
    for (std::uint64_t bx = 0; bx < bw; ++bx) {
      // Alpha (the first 8 bytes of DXT3/5) is dropped.
      const std::uint8_t* block = data.data() + (by * bw + bx) * block_bytes + (block_bytes - 8);
      block_colours(block, kind == Block::Dxt1, colours);
      // The last four of the eight colour bytes hold sixteen 2-bit palette indices, row by row
      // from the lowest bits: the pixel at px = 1, py = 2 has bits 18 and 19.
      const std::uint32_t bits = le32(Bytes(block, 8), 4);
      for (std::uint32_t py = 0; py < 4; ++py)
        for (std::uint32_t px = 0; px < 4; ++px) {
          const std::uint64_t x = bx * 4 + px, y = by * 4 + py;
          // The texels of an edge block that lie outside the image are skipped. set_rgb works on a
          // flat index, so one past the width would overwrite the start of the next row.
          if (x >= width || y >= height) continue;
          const auto& c = colours[(bits >> (2 * (py * 4 + px))) & 3];
          set_rgb(image, x, y, c[0], c[1], c[2]);
        }
    }
  return out;
}

Decoded decode_masked(Bytes data, std::uint32_t width, std::uint32_t height, std::uint32_t bpp, bool luminance,
                      bool alpha, std::array<std::uint32_t, 3> masks) {
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return std::unexpected(damaged(std::format("{} bits per pixel are not supported", bpp)));
  // 32 bits are a case apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t pixel_bits = bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
  // Some writers leave a luminance mask empty or set it outside the pixel: the grey is then the
  // low byte (with alpha after it) or the whole pixel.
  if (luminance && (masks[0] == 0 || (masks[0] & ~pixel_bits) != 0)) masks[0] = alpha || bpp == 8 ? 0xFF : pixel_bits;
  std::array<MaskChannel, 3> channel;
  // A luminance texture uses just the first mask, so the other two may hold anything without the
  // texture being refused.
  for (std::size_t c = 0; c < (luminance ? 1u : 3u); ++c) {
    if ((masks[c] & ~pixel_bits) != 0) return std::unexpected(damaged("a bit mask of the texture lies outside its pixel"));
    const auto m = MaskChannel::of(masks[c]);
    if (!m) return std::unexpected(damaged("a bit mask of the texture is not contiguous"));
    channel[c] = *m;
  }
  const std::size_t pixel = bpp / 8;
  auto out = allocate(width, height, pixel, 1, SampleType::U8);
  if (!out) return out;
  // Rows are packed: writers disagree on the pitch field, so it is not read.
  if (data.size() / pixel / width < height) return std::unexpected(damaged("the DDS pixel data is truncated"));
  RgbImage& image = *out;
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* p = data.data() + (y * width + x) * pixel;
      std::uint32_t v = 0;
      // Gathers the pixel with its first byte lowest, the order the masks assume: in a 24-bit
      // pixel, mask 0xFF0000 picks the third byte.
      for (std::size_t k = 0; k < pixel; ++k) v |= static_cast<std::uint32_t>(p[k]) << (8 * k);
      if (luminance) {
        const float g = channel[0].value(v);
        set_rgb(image, x, y, g, g, g);
      } else {
        set_rgb(image, x, y, channel[0].value(v), channel[1].value(v), channel[2].value(v));
      }
    }
  return out;
}

}  // namespace

Decoded decode_dds(Bytes bytes) {
  // 128 bytes are the 4-byte magic and the 124-byte header, which covers the fixed offsets read
  // below.
  if (bytes.size() < 128) return std::unexpected(damaged("the DDS header is truncated"));
  if (le32(bytes, 4) != 124 || le32(bytes, 76) != 32) return std::unexpected(damaged("the DDS header is malformed"));
  const std::uint32_t height = le32(bytes, 12), width = le32(bytes, 16);
  const std::uint32_t flags = le32(bytes, 80), code = le32(bytes, 84), bpp = le32(bytes, 88);
  const std::array<std::uint32_t, 3> masks{le32(bytes, 92), le32(bytes, 96), le32(bytes, 100)};
  if (width == 0 || height == 0) return std::unexpected(damaged("the texture has no pixels"));
  if (flags & DDPF_FOURCC) {
    std::uint32_t format = code;
    std::size_t start = 128;
    if (code == fourcc("DX10")) {
      if (bytes.size() < 148) return std::unexpected(damaged("the DDS header is truncated"));
      start = 148;
      switch (le32(bytes, 128)) {  // DXGI formats
        case 71: case 72: format = fourcc("DXT1"); break;
        case 74: case 75: format = fourcc("DXT3"); break;
        case 77: case 78: format = fourcc("DXT5"); break;
        case 28: case 29:
          // Mask 0xFF is the first byte of a pixel, so red comes first here and blue first in the
          // case below. The masks of the header are not used for either.
          return decode_masked(bytes.subspan(start), width, height, 32, false, true, {0xFF, 0xFF00, 0xFF0000});
        case 87: case 88: case 91: case 93:
          return decode_masked(bytes.subspan(start), width, height, 32, false, true, {0xFF0000, 0xFF00, 0xFF});
        default: return std::unexpected(damaged("the DDS pixel format is not supported"));
      }
    }
    const Bytes data = bytes.subspan(start);
    if (format == fourcc("DXT1")) return decode_blocks(data, width, height, Block::Dxt1);
    // DXT2 and DXT4 have the block layouts of DXT3 and DXT5 and differ in having premultiplied
    // colours, which are returned as stored.
    if (format == fourcc("DXT2") || format == fourcc("DXT3")) return decode_blocks(data, width, height, Block::Dxt3);
    if (format == fourcc("DXT4") || format == fourcc("DXT5")) return decode_blocks(data, width, height, Block::Dxt5);
    return std::unexpected(damaged("the DDS pixel format is not supported"));
  }
  // When both flags are set, RGB wins and the three masks are used.
  if (flags & (DDPF_RGB | DDPF_LUMINANCE))
    return decode_masked(bytes.subspan(128), width, height, bpp, (flags & DDPF_RGB) == 0, (flags & DDPF_ALPHAPIXELS) != 0,
                         masks);
  return std::unexpected(damaged("the DDS pixel format is not supported"));
}

}  // namespace ovra::model::image::detail
