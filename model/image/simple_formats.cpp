// The small formats: farbfeld, QOI and PAM.
#include "model/image/decoders.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <format>
#include <string_view>

namespace ovra::model::image::detail {
namespace {

// Turns three simple raster formats into three-channel images, assembling multi-byte binary
// samples and sizes from single bytes so that the host's byte order does not matter. Each decoder
// reads its header, has allocate() accept the dimensions, then walks the pixel data behind bounds
// checks and stores red, green and blue through set(). Alpha never reaches the result, though the
// QOI decoder keeps it as state. Truncated or malformed input returns a damaged() error instead of
// a partly filled image.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | static_cast<std::uint32_t>(b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
}

}  // namespace

Decoded decode_farbfeld(Bytes bytes) {
  if (bytes.size() < 16) return std::unexpected(damaged("the farbfeld header is truncated"));
  const std::uint32_t width = be32(bytes, 8), height = be32(bytes, 12);
  auto out = allocate(width, height, 4, 2, SampleType::U16);
  if (!out) return out;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  // Dividing the bytes left, rather than multiplying the pixel count, cannot overflow. A 40-byte
  // input has 24 after the header, which is enough for 3 pixels of 8 bytes.
  if ((bytes.size() - 16) / 8 < pixels) return std::unexpected(damaged("the farbfeld pixel data is truncated"));
  for (std::uint64_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = bytes.data() + 16 + i * 8;
    for (std::size_t c = 0; c < 3; ++c) out->set(i * 3 + c, static_cast<float>((p[2 * c] << 8) | p[2 * c + 1]));
  }
  return out;
}

Decoded decode_qoi(Bytes bytes) {
  if (bytes.size() < 14) return std::unexpected(damaged("the QOI header is truncated"));
  const std::uint32_t width = be32(bytes, 4), height = be32(bytes, 8);
  const std::uint32_t channels = bytes[12];
  if (channels != 3 && channels != 4) return std::unexpected(damaged("the QOI channel count is not 3 or 4"));
  auto out = allocate(width, height, channels, 1, SampleType::U8);
  if (!out) return out;
  using Px = std::array<std::uint8_t, 4>;
  std::array<Px, 64> seen{};
  // Decoding starts from opaque black, so a first difference or run is relative to it. Alpha has
  // to be tracked although it is not stored, because it takes part in choosing the slot in `seen`.
  Px px{0, 0, 0, 255};
  const std::uint64_t total = static_cast<std::uint64_t>(width) * height;
  std::size_t i = 14;
  // The subtraction cannot wrap: `i` starts at 14, within the checked size, and advances only over
  // bytes that a need() call has confirmed.
  auto need = [&](std::size_t n) { return bytes.size() - i >= n; };
  for (std::uint64_t n = 0; n < total;) {
    if (!need(1)) return std::unexpected(damaged("the QOI data ends early"));
    const std::uint8_t op = bytes[i++];
    std::uint64_t run = 1;
    // These two values must be tested first, since their top two bits are also 11 and they would
    // otherwise be taken for runs.
    if (op == 0xFE || op == 0xFF) {
      const std::size_t k = op == 0xFE ? 3 : 4;
      if (!need(k)) return std::unexpected(damaged("the QOI data ends early"));
      for (std::size_t c = 0; c < k; ++c) px[c] = bytes[i + c];
      i += k;
    } else if ((op >> 6) == 0) {
      px = seen[op & 0x3F];
    } else if ((op >> 6) == 1) {
      // Each two-bit field is a difference biased by 2, so 0..3 mean -2..1. The cast wraps modulo
      // 256: 255 plus 1 becomes 0.
      px[0] = static_cast<std::uint8_t>(px[0] + ((op >> 4) & 3) - 2);
      px[1] = static_cast<std::uint8_t>(px[1] + ((op >> 2) & 3) - 2);
      px[2] = static_cast<std::uint8_t>(px[2] + (op & 3) - 2);
    } else if ((op >> 6) == 2) {
      if (!need(1)) return std::unexpected(damaged("the QOI data ends early"));
      // Red and blue are coded relative to the green difference. With op 0xA5 and next 0x96, green
      // changes by 37-32=5, red by 5-8+9=6 and blue by 5-8+6=3.
      const int dg = (op & 0x3F) - 32, next = bytes[i++];
      px[0] = static_cast<std::uint8_t>(px[0] + dg - 8 + (next >> 4));
      px[1] = static_cast<std::uint8_t>(px[1] + dg);
      px[2] = static_cast<std::uint8_t>(px[2] + dg - 8 + (next & 0x0F));
    } else {
      run = (op & 0x3F) + 1u;  // a run repeats the previous pixel and leaves the index alone
    }
    // Literal pixels share the runs' top bits, hence the second test. Opaque black goes to slot
    // 255·11 % 64 = 53.
    if ((op >> 6) != 3 || op >= 0xFE)
      seen[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64] = px;
    // The check on `n` cuts a run that reaches past the last pixel, so set() never gets an index
    // outside the image.
    for (; run > 0 && n < total; --run, ++n)
      for (std::size_t c = 0; c < 3; ++c) out->set(n * 3 + c, px[c]);
  }
  return out;
}

Decoded decode_pam(Bytes bytes) {
  // The header: "P7", then lines of a keyword and a value, '#' comments, up to "ENDHDR".
  std::size_t i = 2;
  std::uint64_t width = 0, height = 0, depth = 0, maxval = 0;
  bool ended = false;
  while (!ended) {
    // Every pass starts with `i` on the newline that ends the previous line, at first the one
    // right after the two-byte signature. Setting `i` to `end` below restores this, also for the
    // lines that are skipped.
    if (i >= bytes.size() || bytes[i] != '\n') return std::unexpected(damaged("the PAM header is malformed"));
    ++i;
    std::size_t end = i;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    if (end == bytes.size()) return std::unexpected(damaged("the PAM header is truncated"));
    const std::string_view line(reinterpret_cast<const char*>(bytes.data() + i), end - i);
    i = end;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find_first_of(" \t");
    const std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    if (key == "ENDHDR") {
      ended = true;
      continue;
    }
    if (key == "TUPLTYPE") continue;  // the depth alone says which channels there are
    // A repeated keyword overwrites the earlier value, and an absent one leaves 0, which the range
    // checks below reject for depth and maxval.
    std::uint64_t* field = key == "WIDTH" ? &width : key == "HEIGHT" ? &height : key == "DEPTH" ? &depth
                           : key == "MAXVAL" ? &maxval : nullptr;
    if (field == nullptr) return std::unexpected(damaged(std::format("the PAM header has an unknown line")));
    // Requiring the parse to end exactly at the value's end rejects trailing text such as "12x";
    // empty, negative and too large values fail through `ec`.
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), *field);
    if (ec != std::errc{} || ptr != value.data() + value.size())
      return std::unexpected(damaged("a PAM header value is not a number"));
  }
  ++i;  // the newline after ENDHDR
  if (depth < 1 || depth > 4) return std::unexpected(damaged("the PAM depth must be 1 to 4"));
  if (maxval < 1 || maxval > 65535) return std::unexpected(damaged("the PAM maximum value must be 1 to 65535"));
  const std::size_t sample = maxval > 255 ? 2 : 1;
  auto out = allocate(width, height, depth, sample, sample == 2 ? SampleType::U16 : SampleType::U8);
  if (!out) return out;
  const std::uint64_t pixels = width * height;
  if (i > bytes.size() || (bytes.size() - i) / (depth * sample) < pixels)
    return std::unexpected(damaged("the PAM pixel data is truncated"));
  // Samples keep their fraction of the maximum in the sample type's own range, so that the 8-bit
  // rule rounds once.
  const double scale = (sample == 2 ? 65535.0 : 255.0) / static_cast<double>(maxval);
  const std::uint8_t* p = bytes.data() + i;
  for (std::uint64_t n = 0; n < pixels; ++n)
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t band = depth >= 3 ? c : 0;  // grey (and grey with alpha) is copied
      const std::uint8_t* s = p + (n * depth + band) * sample;
      // Two-byte samples are stored high byte first.
      const std::uint32_t v = sample == 2 ? (s[0] << 8) | s[1] : s[0];
      // Samples above the maximum are held to it before scaling. With maxval 15 the scale is 17,
      // so 7 becomes 119 and both 15 and 200 become 255.
      out->set(n * 3 + c, static_cast<float>(std::min<double>(v, static_cast<double>(maxval)) * scale));
    }
  return out;
}

}  // namespace ovra::model::image::detail
