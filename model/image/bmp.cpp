// BMP (every bit depth, bit fields, RLE4 and RLE8) and ICO (its largest entry, a DIB or a PNG).
#include "model/image/decoders.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <format>

namespace ovra::model::image::detail {
namespace {

// Reads two bytes, low byte first, with no bounds check: each caller has to make sure beforehand
// that `at + 1` lies inside `b`, or `at + 3` for le32.
std::uint32_t le16(Bytes b, std::size_t at) { return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

enum : std::uint32_t { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6 };

// A palette colour, its bytes copied unscaled, so each value runs from 0 to 255. The default is
// black, which put_index relies on.
struct Rgb8 {
  float r = 0, g = 0, b = 0;
};

// One device-independent bitmap: its header at the start of `dib`, its pixels at `pixels` within
// `dib` (the file's offset for a BMP, after the palette for an icon entry).
Decoded decode_dib(Bytes dib, std::optional<std::uint64_t> pixel_offset, bool icon) {
  // The shortest header is 12 bytes, so this one check covers the size field and each read of the
  // 12-byte branch below.
  if (dib.size() < 12) return std::unexpected(damaged("the bitmap header is truncated"));
  const std::uint32_t header = le32(dib, 0);
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = BI_RGB, colours_used = 0;
  std::array<std::uint32_t, 3> masks{};
  // Where the palette or pixels may begin. It equals the header size unless bit masks follow a
  // 40-byte header.
  std::size_t after_header = header;
  if (header == 12) {
    width = le16(dib, 4);
    height = static_cast<std::int16_t>(le16(dib, 6));
    bpp = le16(dib, 10);
  } else if (header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124) {
    if (dib.size() < header) return std::unexpected(damaged("the bitmap header is truncated"));
    // Width and height are signed in the file; a negative height marks rows stored top to bottom.
    width = static_cast<std::int32_t>(le32(dib, 4));
    height = static_cast<std::int32_t>(le32(dib, 8));
    bpp = le16(dib, 14);
    compression = le32(dib, 16);
    colours_used = le32(dib, 32);
    // In a 64-byte OS/2 header the numbers above 2 name other compressions than they do in Windows
    // headers, so 3 must not be taken for bit fields here.
    if (header == 64 && compression > BI_RLE4)
      return std::unexpected(damaged("the OS/2 bitmap's compression is not supported"));
    if (compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS) {
      if (header == 40) {
        // The masks follow a version-1 header.
        const std::size_t n = compression == BI_ALPHABITFIELDS ? 16 : 12;
        if (dib.size() < 40 + n) return std::unexpected(damaged("the bitmap's bit masks are truncated"));
        // The palette or pixels start after the masks: 40 + 12 = 52, or 56 with the fourth mask,
        // which is skipped but not read.
        after_header += n;
      }
      // Offset 40 serves both layouts: the masks come right after a 40-byte header and are fields
      // of the longer ones.
      for (std::size_t c = 0; c < 3; ++c) masks[c] = le32(dib, 40 + 4 * c);
    }
  } else {
    return std::unexpected(damaged(std::format("the bitmap header of {} bytes is not supported", header)));
  }
  if (dib.size() < after_header) return std::unexpected(damaged("the bitmap header is truncated"));
  if (icon) height /= 2;  // an icon's bitmap holds the colour rows and then the transparency mask
  const bool top_down = height < 0;
  // The 64-bit type matters: negating -2147483648 would overflow 32 bits. An icon height of 1 was
  // halved to 0 and is refused next.
  height = height < 0 ? -height : height;
  if (width <= 0 || height <= 0) return std::unexpected(damaged("the bitmap has no pixels"));

  const bool rle = compression == BI_RLE8 || compression == BI_RLE4;
  if (compression == BI_RLE8 && bpp != 8) return std::unexpected(damaged("RLE8 needs 8 bits per pixel"));
  if (compression == BI_RLE4 && bpp != 4) return std::unexpected(damaged("RLE4 needs 4 bits per pixel"));
  const bool fields = compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS;
  if (fields && bpp != 16 && bpp != 32) return std::unexpected(damaged("bit fields need 16 or 32 bits per pixel"));
  if (!rle && !fields && compression != BI_RGB)
    return std::unexpected(damaged(std::format("the bitmap compression {} is not supported", compression)));
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return std::unexpected(damaged(std::format("{} bits per pixel are not supported", bpp)));

  // The palette of an indexed bitmap: at most 2^bpp entries of 4 bytes (3 in a core header).
  std::vector<Rgb8> palette;
  std::size_t palette_end = after_header;
  if (bpp <= 8) {
    const std::uint32_t most = 1u << bpp;
    // A count of 0 means a full palette, and a larger count is cut to it: at 8 bits, 0 and 1000
    // both give 256, while 16 stays 16.
    const std::uint32_t n = colours_used == 0 || colours_used > most ? most : colours_used;
    const std::size_t entry = header == 12 ? 3 : 4;
    // A BMP's palette may be cut short by its pixel offset; whatever entries fit are read.
    std::size_t limit = dib.size();
    // An offset before after_header is ignored here, so the subtraction below cannot wrap. With a
    // 40-byte header and an offset of 104, (104 - 40) / 4 leaves room for 16 entries.
    if (pixel_offset && *pixel_offset >= after_header && *pixel_offset < limit) limit = static_cast<std::size_t>(*pixel_offset);
    const std::size_t fit = std::min<std::size_t>(n, (limit - after_header) / entry);
    if (fit == 0) return std::unexpected(damaged("the bitmap's palette is missing"));
    palette.resize(fit);
    for (std::size_t i = 0; i < fit; ++i) {
      const std::size_t at = after_header + i * entry;
      // Entries are stored blue, green, red; the fourth byte of a 4-byte entry is ignored.
      palette[i] = {static_cast<float>(dib[at + 2]), static_cast<float>(dib[at + 1]), static_cast<float>(dib[at])};
    }
    palette_end = after_header + fit * entry;
  }
  // Without an offset, as for an icon entry, the pixels follow the palette directly, or the header
  // and masks when there is no palette.
  const std::uint64_t start = pixel_offset.value_or(palette_end);
  if (start > dib.size()) return std::unexpected(damaged("the bitmap's pixel offset lies past its end"));
  const Bytes data = dib.subspan(static_cast<std::size_t>(start));

  // Channel masks of the packed depths: the header's bit fields, or the format's defaults.
  std::array<MaskChannel, 3> channel;
  if (bpp == 16 || bpp == 32) {
    if (!fields) masks = bpp == 16 ? std::array<std::uint32_t, 3>{0x7C00, 0x03E0, 0x001F}
                                   : std::array<std::uint32_t, 3>{0xFF0000, 0x00FF00, 0x0000FF};
    for (std::size_t c = 0; c < 3; ++c) {
      const auto m = MaskChannel::of(masks[c]);
      if (!m) return std::unexpected(damaged("a bit mask of the bitmap is not contiguous"));
      channel[c] = *m;
    }
  }

  // Allocation waits until the header, palette and masks have been accepted, so a bad header costs
  // no pixel memory.
  auto out = allocate(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), bpp == 32 ? 4 : 3, 1,
                      SampleType::U8);
  if (!out) return out;
  RgbImage& image = *out;
  const std::size_t w = image.width, h = image.height;
  auto row_of = [&](std::size_t line) { return top_down ? line : h - 1 - line; };
  auto put_index = [&](std::size_t x, std::size_t y, std::uint32_t index) {
    // An index past the palette's end is black.
    const Rgb8 c = index < palette.size() ? palette[index] : Rgb8{};
    set_rgb(image, x, y, c.r, c.g, c.b);
  };

  if (rle) {
    // Pixels an RLE bitmap skips keep the palette's first colour.
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) put_index(x, y, 0);
    std::size_t i = 0, x = 0, line = 0;
    // x moves on even past the right edge, so the excess of a long run is dropped instead of
    // wrapping to the next line. The line test must come before row_of.
    auto put = [&](std::uint32_t index) {
      if (x < w && line < h) put_index(x, row_of(line), index);
      ++x;
    };
    // Each pass consumes at least two bytes, so damaged data cannot loop forever. Filling the last
    // line ends nothing by itself; an end-of-line, a jump or the end code does.
    while (line < h) {
      if (i + 2 > data.size()) return std::unexpected(damaged("the RLE data ends early"));
      const std::uint32_t count = data[i], value = data[i + 1];
      i += 2;
      if (count > 0) {
        // An RLE4 run alternates the two halves of its byte: count 5 with value 0x3A gives 3, A,
        // 3, A, 3.
        for (std::uint32_t k = 0; k < count; ++k)
          put(compression == BI_RLE8 ? value : (k % 2 == 0 ? value >> 4 : value & 0x0F));
      } else if (value == 0) {
        x = 0;
        ++line;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (i + 2 > data.size()) return std::unexpected(damaged("the RLE data ends early"));
        // A jump moves right and onward in stored order, so in a bottom-up bitmap it moves up the
        // image.
        x += data[i];
        line += data[i + 1];
        i += 2;
      } else {
        // A literal run of `value` pixels, 3 or more. For RLE4, 5 pixels take (5 + 1) / 2 = 3
        // bytes, and the padding makes it 4.
        const std::size_t bytes = compression == BI_RLE8 ? value : (value + 1) / 2;
        if (i + bytes > data.size()) return std::unexpected(damaged("the RLE data ends early"));
        for (std::uint32_t k = 0; k < value; ++k)
          put(compression == BI_RLE8 ? data[i + k] : (k % 2 == 0 ? data[i + k / 2] >> 4 : data[i + k / 2] & 0x0F));
        i += bytes + (bytes & 1);  // absolute runs are padded to a 16-bit boundary
      }
    }
    return out;
  }

  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 * 4 = 16 bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(w) * bpp + 31) / 32 * 4;
  // The last row needs only its pixels, not its padding: some writers leave the padding off.
  const std::uint64_t need = stride * (h - 1) + (static_cast<std::uint64_t>(w) * bpp + 7) / 8;
  // This check bounds all row reads below, which test nothing themselves. Two such rows need 16 +
  // 15 = 31 bytes.
  if (data.size() < need) return std::unexpected(damaged("the bitmap's pixel data is truncated"));
  for (std::size_t line = 0; line < h; ++line) {
    const std::uint8_t* row = data.data() + line * stride;
    const std::size_t y = row_of(line);
    for (std::size_t x = 0; x < w; ++x) {
      switch (bpp) {
        case 1:
        case 2:
        case 4:
        case 8: {
          const std::size_t bit = x * bpp;
          // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by
          // 0.
          const std::uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          put_index(x, y, index);
          break;
        }
        case 24: set_rgb(image, x, y, row[x * 3 + 2], row[x * 3 + 1], row[x * 3]); break;
        default: {
          // The top byte is widened to unsigned before its shift, since a shift by 24 could
          // overflow a signed int.
          const std::uint32_t px = bpp == 16 ? (row[x * 2] | (row[x * 2 + 1] << 8))
                                             : (row[x * 4] | (row[x * 4 + 1] << 8) | (row[x * 4 + 2] << 16) |
                                                (static_cast<std::uint32_t>(row[x * 4 + 3]) << 24));
          set_rgb(image, x, y, channel[0].value(px), channel[1].value(px), channel[2].value(px));
        }
      }
    }
  }
  return out;
}

}  // namespace

// Splits a mask into a shift and a maximum. For 0x07E0 the shift is 5 and the maximum 63. Adding 1
// to an unbroken run of ones clears them all, so the AND is 0; 0x0505 leaves 0x0504 and is
// refused.
std::optional<MaskChannel> MaskChannel::of(std::uint32_t mask) {
  MaskChannel c;
  // A zero mask is accepted as an unset channel. It must return here, because its 32 trailing
  // zeros would make the shift below undefined.
  if (mask == 0) return c;
  c.mask = mask;
  c.shift = std::countr_zero(mask);
  const std::uint32_t bits = mask >> c.shift;
  if ((bits & (bits + 1)) != 0) return std::nullopt;
  c.max = bits;
  return c;
}

Decoded decode_bmp(Bytes bytes) {
  if (bytes.size() < 14 + 12) return std::unexpected(damaged("the bitmap header is truncated"));
  const std::uint32_t offset = le32(bytes, 10);
  // Keeps `offset - 14` from wrapping. The file counts the offset from its start, decode_dib from
  // the bitmap header: 54 becomes 40, right after a 40-byte header.
  if (offset < 14 + 12) return std::unexpected(damaged("the bitmap's pixel offset lies inside its header"));
  return decode_dib(bytes.subspan(14), offset - 14, false);
}

Decoded decode_ico(Bytes bytes) {
  if (bytes.size() < 6) return std::unexpected(damaged("the icon header is truncated"));
  const std::size_t count = le16(bytes, 4);
  if (count == 0) return std::unexpected(damaged("the icon holds no image"));
  if (bytes.size() < 6 + 16 * count) return std::unexpected(damaged("the icon directory is truncated"));
  // The largest entry by its directory size (0 stands for 256), the deeper one among equals.
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  std::uint32_t best_depth = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const std::uint64_t w = bytes[at] == 0 ? 256 : bytes[at], h = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
    const std::uint32_t depth = le16(bytes, at + 6);
    // An area is at least 1, so the first entry always replaces the initial 0. Full ties keep the
    // earlier entry. These sizes only choose; the dimensions decoded come from the entry's own
    // data.
    if (w * h > best_area || (w * h == best_area && depth > best_depth)) {
      best = i;
      best_area = w * h;
      best_depth = depth;
    }
  }
  const std::size_t at = 6 + 16 * best;
  const std::uint64_t size = le32(bytes, at + 8), offset = le32(bytes, at + 12);
  // The offset is tested first so that the subtraction cannot wrap.
  if (offset > bytes.size() || size > bytes.size() - offset)
    return std::unexpected(damaged("an icon entry lies outside the file"));
  const Bytes entry = bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
  if (guess_format(entry) == ImageFormat::Png) return decode_with_vips(ImageFormat::Png, entry);
  // An icon's bitmap has no file header, hence no pixel offset, and its height counts the mask
  // rows too.
  return decode_dib(entry, std::nullopt, true);
}

}  // namespace ovra::model::image::detail
