// TGA: colour-mapped, true-colour and grey images, plain or run-length encoded.
#include "model/image/decoders.hpp"

#include <array>

namespace ovra::model::image::detail {
namespace {

// Decodes a TGA in file order: the fixed 18-byte header, the skipped id field, the optional colour
// map, then the pixels. `at` marks how far the input has been consumed and is checked before each
// section is read. Plain and run-length data share two helpers: colour_of() turns stored bytes
// into a colour, and put() places it at the next position, so the row and column direction is
// handled in one place. Multi-byte header fields are little-endian.
std::uint32_t le16(Bytes b, std::size_t at) { return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8)); }

struct Colour {
  float r = 0, g = 0, b = 0;
};

// A stored pixel of `depth` bits as true colour: 15/16 bits are 5-5-5 (the top bit is alpha or
// unused), 24 and 32 are B, G, R (and A).
Colour true_colour(const std::uint8_t* p, std::uint32_t depth) {
  if (depth == 15 || depth == 16) {
    const std::uint32_t v = p[0] | (p[1] << 8);
    // Spreads 0..31 over 0..255, so 31 gives 255 and 0 stays 0. The mask drops the neighbouring
    // channels and the top bit left by the shifts.
    auto five = [](std::uint32_t x) { return static_cast<float>((x & 0x1F) * 255.0 / 31.0); };
    return {five(v >> 10), five(v >> 5), five(v)};
  }
  return {static_cast<float>(p[2]), static_cast<float>(p[1]), static_cast<float>(p[0])};
}

}  // namespace

Decoded decode_tga(Bytes bytes) {
  if (bytes.size() < 18) return std::unexpected(damaged("the TGA header is truncated"));
  const std::uint32_t id_length = bytes[0], map_type = bytes[1], type = bytes[2];
  const std::uint32_t map_first = le16(bytes, 3), map_length = le16(bytes, 5), map_depth = bytes[7];
  const std::uint32_t width = le16(bytes, 12), height = le16(bytes, 14), depth = bytes[16], descriptor = bytes[17];
  // The check below lets only types 1, 2, 3, 9, 10 and 11 through, so `type >= 9` then means
  // exactly the run-length forms of the first three.
  const bool mapped = type == 1 || type == 9, grey = type == 3 || type == 11, rle = type >= 9;
  if (!mapped && !grey && type != 2 && type != 10) return std::unexpected(damaged("the TGA image type is not supported"));
  // Rounds up to whole bytes, so a 15-bit pixel takes 2.
  const std::size_t pixel_bytes = (depth + 7) / 8;
  if (mapped ? depth != 8 && depth != 16
             : grey ? depth != 8 && depth != 16 : depth != 15 && depth != 16 && depth != 24 && depth != 32)
    return std::unexpected(damaged("the TGA pixel depth does not fit its image type"));

  std::size_t at = 18 + id_length;
  // The colour map, present whenever the header says so, even for images that do not use it.
  std::vector<Colour> map;
  if (map_type == 1) {
    if (map_depth != 15 && map_depth != 16 && map_depth != 24 && map_depth != 32)
      return std::unexpected(damaged("the TGA colour map depth is not supported"));
    const std::size_t entry = (map_depth + 7) / 8;
    // `at` is compared first because the id length may already point past the end, and the
    // subtraction would then wrap.
    if (at > bytes.size() || map_length * entry > bytes.size() - at)
      return std::unexpected(damaged("the TGA colour map is truncated"));
    map.reserve(map_length);
    for (std::size_t i = 0; i < map_length; ++i) map.push_back(true_colour(bytes.data() + at + i * entry, map_depth));
    at += map_length * entry;
  } else if (map_type != 0 || mapped) {
    return std::unexpected(damaged("the TGA colour map is missing"));
  }
  // subspan() below requires an offset within the input; images without a colour map have had no
  // such check yet.
  if (at > bytes.size()) return std::unexpected(damaged("the TGA image is truncated"));

  auto out = allocate(width, height, (depth == 32 || (grey && depth == 16)) ? 4 : 3, 1, SampleType::U8);
  if (!out) return out;
  RgbImage& image = *out;
  const bool top_down = (descriptor & 0x20) != 0, right_to_left = (descriptor & 0x10) != 0;
  auto colour_of = [&](const std::uint8_t* p) -> Colour {
    if (grey) return {static_cast<float>(p[0]), static_cast<float>(p[0]), static_cast<float>(p[0])};
    if (!mapped) return true_colour(p, depth);
    // Indices count from `map_first`: with a first entry of 16, index 18 reads map[2]. Testing the
    // lower bound first keeps the unsigned subtraction from wrapping.
    const std::uint32_t index = depth == 8 ? p[0] : (p[0] | (p[1] << 8));
    // An index outside the map is black.
    return index >= map_first && index - map_first < map.size() ? map[index - map_first] : Colour{};
  };
  const std::size_t total = static_cast<std::size_t>(width) * height;
  std::size_t n = 0;
  // Pixels arrive in stored order and `n` counts them. Without the top-down flag the first stored
  // row is the bottom one: at height 4, row 0 lands on y 3. The division by `width` is reached
  // only when `total` is above 0, so never with a zero width.
  auto put = [&](const Colour& c) {
    const std::size_t row = n / width, col = n % width;
    const std::size_t y = top_down ? row : height - 1 - row, x = right_to_left ? width - 1 - col : col;
    set_rgb(image, x, y, c.r, c.g, c.b);
    ++n;
  };
  const Bytes data = bytes.subspan(at);
  std::size_t i = 0;
  if (!rle) {
    if (data.size() / pixel_bytes < total) return std::unexpected(damaged("the TGA pixel data is truncated"));
    for (std::size_t k = 0; k < total; ++k) put(colour_of(data.data() + k * pixel_bytes));
    return out;
  }
  // Packets may run across the end of a row; one that runs past the image's end is cut there.
  while (n < total) {
    if (i >= data.size()) return std::unexpected(damaged("the TGA pixel data is truncated"));
    const std::uint8_t head = data[i++];
    // The low seven bits hold the count less one. Head 0x83 repeats one stored pixel 4 times,
    // while 0x03 is followed by 4 separate pixels.
    const std::size_t count = (head & 0x7F) + 1u;
    const std::size_t need = head & 0x80 ? pixel_bytes : count * pixel_bytes;
    // The whole packet must be present, even if the image needs only part of it.
    if (data.size() - i < need) return std::unexpected(damaged("the TGA pixel data is truncated"));
    if (head & 0x80) {
      const Colour c = colour_of(data.data() + i);
      for (std::size_t k = 0; k < count && n < total; ++k) put(c);
    } else {
      for (std::size_t k = 0; k < count && n < total; ++k) put(colour_of(data.data() + i + k * pixel_bytes));
    }
    i += need;
  }
  return out;
}

}  // namespace ovra::model::image::detail
