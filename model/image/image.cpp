/*
 * Recognises an encoded image by its leading bytes, decodes it to interleaved RGB samples and
 * turns it into a square planar tensor of values from -1 to 1. preprocess runs the whole path:
 * decode picks a decoder from guess_format's answer, fill_resize scales the result to cover the
 * square, and crop_to_tensor quantises and reorders it. decode_with_vips calls ensure_vips first,
 * because that start-up also installs the log handler and the list of permitted loaders. The last
 * warning is shared by the process under a mutex, cleared before a libvips decode and read by
 * vips_message when a failure left no text.
 */
#include "model/image/image.hpp"

#include "model/image/decoders.hpp"

#include "model/tensor/ggml_runtime.hpp"
#include "runtime/threading/cpu_threads.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <format>
#include <mutex>
#include <string>

namespace ovra::model::image {
namespace {

bool starts_with(std::span<const std::uint8_t> b, std::string_view sig) {
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// TGA has no magic number, so only a header whose every field holds a value the format defines
// is taken for one.
bool looks_like_tga(std::span<const std::uint8_t> b) {
  if (b.size() < 18) return false;
  const std::uint8_t map_type = b[1], type = b[2], depth = b[16], descriptor = b[17];
  if (map_type > 1) return false;
  const bool mapped = type == 1 || type == 9;
  const bool known = mapped || type == 2 || type == 3 || type == 10 || type == 11;
  // A palette must be present exactly when the type uses one. This also keeps the icon signature
  // 0, 0, 1, 0 from passing as TGA: it would be type 1 without a palette.
  if (!known || mapped != (map_type == 1)) return false;
  // Without a palette, its origin, length and entry size must all be zero; with one, it needs a
  // length and a known entry size.
  if (map_type == 0 && (le16(b, 3) != 0 || le16(b, 5) != 0 || b[7] != 0)) return false;
  if (map_type == 1 && (le16(b, 5) == 0 || (b[7] != 15 && b[7] != 16 && b[7] != 24 && b[7] != 32))) return false;
  if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
  // Palette indices and grey samples are 8 bits deep, except that uncompressed grey may have 16.
  if ((type == 3 || type == 11 || mapped) && depth != 8 && !(type == 3 && depth == 16)) return false;
  if (le16(b, 12) == 0 || le16(b, 14) == 0) return false;
  return (descriptor & 0xC0) == 0;
}

// libvips' warnings (damaged data it reads past) would go to stderr, which in a backend is the server
// log; the last one is kept instead, to explain a failure whose error buffer is empty. Worker threads
// of libvips may report too, hence the lock.
std::mutex warning_mutex;
std::string last_warning;

void keep_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  std::lock_guard lock(warning_mutex);
  last_warning = message ? message : "";
}

void forget_warning() {
  std::lock_guard lock(warning_mutex);
  last_warning.clear();
}

// The error buffer (or the last warning) on one line.
std::string vips_message() {
  std::string text = vips_error_buffer();
  // The buffer collects text until it is cleared, so it is emptied here to keep this failure out
  // of the next message.
  vips_error_clear();
  if (text.find_first_not_of(" \n") == std::string::npos) {
    std::lock_guard lock(warning_mutex);
    text = last_warning;
  }
  std::string line;
  for (char c : text) {
    if (c != '\n')
      line += c;
    else if (!line.empty() && !line.ends_with("; "))
      line += "; ";
  }
  while (line.ends_with(" ") || line.ends_with(";")) line.pop_back();
  return line.empty() ? "unknown error" : line;
}

// Owns one reference to a libvips image and releases it on every way out of a scope. Copying is
// deleted because two owners would release the same reference twice; ownership moves by swapping
// `p`.
struct ImageRef {
  VipsImage* p = nullptr;
  ImageRef() = default;
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (p) g_object_unref(p);
  }
};

// One axis of the separable triangle filter: for each output position, the first input index and
// the normalised weights, the support widened by the downscale factor.
struct Taps {
  std::vector<std::size_t> first;
  std::vector<std::vector<double>> weights;
};

// The taps of outputs [from, from + count) of a resize from `in` to `out` samples.
Taps triangle_taps(std::size_t in, std::size_t out, std::size_t from, std::size_t count) {
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  // When scaling up the filter keeps a width of 1, which makes it linear interpolation between
  // neighbouring samples; a narrower one could miss them.
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_scale;
  Taps taps;
  taps.first.resize(count);
  taps.weights.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    const double centre = (static_cast<double>(from + j) + 0.5) * scale;
    const auto lo = static_cast<std::ptrdiff_t>(std::max(std::floor(centre - support + 0.5), 0.0));
    const auto hi = static_cast<std::ptrdiff_t>(std::min(std::floor(centre + support + 0.5), static_cast<double>(in)));
    std::vector<double> w;
    double total = 0;
    for (std::ptrdiff_t x = lo; x < hi; ++x) {
      const double d = std::abs((static_cast<double>(x) - centre + 0.5) / filter_scale);
      const double v = d < 1 ? 1 - d : 0;
      w.push_back(v);
      total += v;
    }
    // Near a border part of the triangle falls outside the input. Dividing by the sum of the
    // weights that remain keeps the edges from darkening.
    if (total > 0)
      for (double& v : w) v /= total;
    taps.first[j] = static_cast<std::size_t>(lo);
    taps.weights[j] = std::move(w);
  }
  return taps;
}

// Rounds and clamps to what the integer types can hold. Floats are narrowed but not clamped, so
// values above 1 survive the resize and are cut only in to_u8.
double store(double v, SampleType type) {
  switch (type) {
    case SampleType::U8: return std::clamp(std::round(v), 0.0, 255.0);
    case SampleType::U16: return std::clamp(std::round(v), 0.0, 65535.0);
    case SampleType::F32: return static_cast<float>(v);
  }
  return v;
}

// At least 1, so that a very thin side cannot round to 0 and leave triangle_taps dividing by zero.
std::size_t scaled(std::uint32_t side, double s) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(static_cast<double>(side) * s)));
}

}  // namespace

namespace detail {

ImageError image_error(std::string text) { return ImageError{std::move(text), nullptr}; }

ImageError damaged(std::string_view why) { return image_error(std::format("the image could not be decoded: {}", why)); }

namespace {

std::expected<void, ImageError> check_size(std::uint64_t w, std::uint64_t h, std::uint64_t bands, std::uint64_t sample_bytes) {
  if (w == 0 || h == 0) return std::unexpected(damaged("the image has no pixels"));
  const std::uint64_t pixel = bands * sample_bytes;
  // Each side is bounded on its own first, since two huge sides could wrap their product to a
  // small number. The limit is divided by the pixel size rather than the product multiplied by it,
  // for the same reason, so `pixel` must not be 0.
  if (w > MAX_IMAGE_BYTES || h > MAX_IMAGE_BYTES || w * h > MAX_IMAGE_BYTES / pixel)
    return std::unexpected(image_error(std::format(
        "the image of {}x{} pixels is larger than the {} MiB an image may take", w, h, MAX_IMAGE_BYTES >> 20)));
  return {};
}

}  // namespace

std::expected<RgbImage, ImageError> allocate(std::uint64_t width, std::uint64_t height, std::uint64_t bands,
                                             std::uint64_t sample_bytes, SampleType type) {
  if (auto fits = check_size(width, height, bands, sample_bytes); !fits) return std::unexpected(fits.error());
  RgbImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.type = type;
  // The buffer holds three samples per pixel whatever `bands` was, so a grey image takes more here
  // than the stored size that was checked. The samples start at 0.
  image.bytes.assign(image.sample_count() * sample_size(type), 0);
  return image;
}

namespace {

// The largest JPEG scale denominator (libjpeg decodes at 1/2, 1/4 or 1/8 in the DCT domain) that
// keeps the short side at least 2·short_side; 1 when there is none.
int jpeg_shrink(std::uint64_t w, std::uint64_t h, std::uint32_t short_side) {
  if (short_side == 0) return 1;
  const std::uint64_t side = std::min(w, h), want = 2ull * short_side;
  // Tried from the strongest reduction down. For a short side of 224 the decoded side must be at
  // least 448: a 4000x3000 JPEG fails at 8 (3584 needed), passes at 4 (1792) and is decoded with a
  // short side of 750.
  for (int s : {8, 4, 2})
    if (side >= want * static_cast<std::uint64_t>(s)) return s;
  return 1;
}

// The WebP decoder scales to any size; rounding of the scaled side is left room for by one pixel.
double webp_scale(std::uint64_t w, std::uint64_t h, std::uint32_t short_side) {
  const std::uint64_t side = std::min(w, h), want = 2ull * short_side;
  // Scaling starts only when it more than halves the image. For 224, `want` is 448: a side of 800
  // is decoded in full, while one of 3000 is scaled by 449 / 3000.
  if (short_side == 0 || side <= 2 * want) return 1;
  return static_cast<double>(want + 1) / static_cast<double>(side);
}

// Reopens a header-only load with the codec's scaling when it pays.
int reload_scaled(ImageFormat format, void* buf, std::size_t len, ImageRef& img, std::uint32_t short_side) {
  const auto w = static_cast<std::uint64_t>(vips_image_get_width(img.p));
  const auto h = static_cast<std::uint64_t>(vips_image_get_height(img.p));
  ImageRef scaled;
  int rc = 0;
  if (format == ImageFormat::Jpeg) {
    const int shrink = jpeg_shrink(w, h, short_side);
    if (shrink == 1) return 0;
    rc = vips_jpegload_buffer(buf, len, &scaled.p, "shrink", shrink, nullptr);
  } else if (format == ImageFormat::WebP) {
    const double scale = webp_scale(w, h, short_side);
    if (scale >= 1) return 0;
    rc = vips_webpload_buffer(buf, len, &scaled.p, "scale", scale, nullptr);
  } else {
    return 0;
  }
  // After the swap `scaled` holds the first load and releases it on return. If the second load
  // fails, `img` is left as it was, but the error code makes the caller give up.
  if (rc == 0) std::swap(img.p, scaled.p);
  return rc;
}

}  // namespace

Decoded decode_with_vips(ImageFormat format, Bytes bytes, std::uint32_t short_side) {
  if (auto ok = ensure_vips(); !ok) return std::unexpected(ok.error());
  // Stays in scope to the end, because the pixels are decoded as late as
  // vips_image_write_to_memory, where libvips may use its worker threads.
  tensor::AllSignalsBlocked blocked;
  // Otherwise a warning about an earlier image could be given as the reason for this failure.
  forget_warning();
  // The loaders take a non-const pointer. They also read from this memory after they return, when
  // the pixels are asked for, so `bytes` must stay valid for the whole call.
  void* buf = const_cast<std::uint8_t*>(bytes.data());
  const std::size_t len = bytes.size();
  ImageRef img;
  int rc = -1;
  switch (format) {
    case ImageFormat::Png: rc = vips_pngload_buffer(buf, len, &img.p, nullptr); break;
    case ImageFormat::Jpeg: rc = vips_jpegload_buffer(buf, len, &img.p, nullptr); break;
    case ImageFormat::Gif: rc = vips_gifload_buffer(buf, len, &img.p, nullptr); break;
    case ImageFormat::WebP: rc = vips_webpload_buffer(buf, len, &img.p, nullptr); break;
    case ImageFormat::Tiff: rc = vips_tiffload_buffer(buf, len, &img.p, nullptr); break;
    case ImageFormat::Pnm: rc = vips_ppmload_buffer(buf, len, &img.p, nullptr); break;
    case ImageFormat::Hdr: rc = vips_radload_buffer(buf, len, &img.p, nullptr); break;
    // AVIF and PCX end here: guess_format knows them, so the error can name their type, but no
    // decoder takes them.
    default: return std::unexpected(image_error(std::format("Unsupported image format: {}", mime_type(format))));
  }
  // Comes before the size check, so the limit applies to the reduced image: a JPEG too large in
  // full can still be accepted when it is decoded at a fraction.
  if (rc == 0 && short_side > 0) rc = reload_scaled(format, buf, len, img, short_side);
  if (rc != 0) return std::unexpected(image_error(std::format("the image could not be decoded: {}", vips_message())));

  // The header is read, the pixels not yet: refuse an image that would be too large to hold.
  const std::uint64_t w = static_cast<std::uint64_t>(vips_image_get_width(img.p));
  const std::uint64_t h = static_cast<std::uint64_t>(vips_image_get_height(img.p));
  const std::uint64_t bands = static_cast<std::uint64_t>(vips_image_get_bands(img.p));
  const std::uint64_t sample = vips_format_sizeof(vips_image_get_format(img.p));
  const bool coded = vips_image_get_coding(img.p) == VIPS_CODING_RAD;
  // A coded Radiance image widens to three floats per pixel.
  const std::uint64_t pixel = coded ? 3 * sizeof(float) : bands * sample;
  // check_size divides by this value, so zero has to be refused before the call.
  if (pixel == 0) return std::unexpected(damaged("the image has no samples"));
  if (auto fits = check_size(w, h, pixel, 1); !fits) return std::unexpected(fits.error());

  if (coded) {
    ImageRef wide;
    if (vips_rad2float(img.p, &wide.p, nullptr) != 0)
      return std::unexpected(image_error(std::format("the image could not be decoded: {}", vips_message())));
    std::swap(img.p, wide.p);
  }
  // Read again because the conversion of a coded image changed both the format and the bands.
  const VipsBandFormat band_format = vips_image_get_format(img.p);
  const int nb = vips_image_get_bands(img.p);
  // The fourth band is ink here, not alpha, so such an image must not take the byte copy below,
  // which would drop it.
  const bool cmyk = vips_image_get_interpretation(img.p) == VIPS_INTERPRETATION_CMYK && nb >= 4;
  std::size_t size = 0;
  void* raw = vips_image_write_to_memory(img.p, &size);
  if (raw == nullptr)
    return std::unexpected(image_error(std::format("the image could not be decoded: {}", vips_message())));
  std::unique_ptr<void, void (*)(void*)> mem(raw, g_free);

  SampleType type = SampleType::U8;
  double max = 255;
  switch (band_format) {
    case VIPS_FORMAT_UCHAR: break;
    case VIPS_FORMAT_USHORT: type = SampleType::U16; max = 65535; break;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE: type = SampleType::F32; max = 1; break;
    default: return std::unexpected(image_error("the image's sample type is not supported"));
  }
  // The true pixel size has passed check_size already and is at least 1 byte, so asking for 1 here
  // cannot fail on the limit.
  auto image = allocate(w, h, 1, 1, type);
  if (!image) return image;
  RgbImage& out = *image;
  const std::size_t count = static_cast<std::size_t>(w * h);
  // The loops below index `raw` without checks and rely on this comparison.
  if (size < count * static_cast<std::size_t>(nb) * vips_format_sizeof(band_format))
    return std::unexpected(image_error("the image could not be decoded: short pixel data"));
  auto at = [&](std::size_t i) -> double {
    switch (band_format) {
      case VIPS_FORMAT_UCHAR: return static_cast<const std::uint8_t*>(raw)[i];
      case VIPS_FORMAT_USHORT: return static_cast<const std::uint16_t*>(raw)[i];
      case VIPS_FORMAT_FLOAT: return static_cast<const float*>(raw)[i];
      default: return static_cast<const double*>(raw)[i];
    }
  };
  if (band_format == VIPS_FORMAT_UCHAR && !cmyk) {
    // The common case, byte samples, copied without going through `at` and `set`.
    const auto* in = static_cast<const std::uint8_t*>(raw);
    std::uint8_t* o = out.bytes.data();
    if (nb == 3) {
      std::memcpy(o, in, count * 3);
    } else if (nb < 3) {
      // One band is grey and two are grey with alpha; the first is repeated and the second
      // dropped.
      for (std::size_t p = 0; p < count; ++p) o[3 * p] = o[3 * p + 1] = o[3 * p + 2] = in[p * nb];
    } else {
      for (std::size_t p = 0; p < count; ++p) std::memcpy(o + 3 * p, in + p * nb, 3);
    }
    return image;
  }
  for (std::size_t p = 0; p < count; ++p) {
    const std::size_t base = p * static_cast<std::size_t>(nb);
    double rgb[3];
    if (cmyk) {
      // Ink counts down from full: with C = 51 and K = 51, red is 204 * 204 / 255 = 163.2. `max`
      // is the full value of the sample type, so 16-bit samples work alike.
      const double k = max - at(base + 3);
      for (int c = 0; c < 3; ++c) rgb[c] = (max - at(base + c)) * k / max;
    } else if (nb < 3) {
      rgb[0] = rgb[1] = rgb[2] = at(base);
    } else {
      for (int c = 0; c < 3; ++c) rgb[c] = at(base + c);
    }
    for (int c = 0; c < 3; ++c) out.set(p * 3 + c, static_cast<float>(rgb[c]));
  }
  return image;
}

}  // namespace detail

// libvips, started once per backend on first use (never in the postmaster, which decodes nothing)
// with its operation cache off and every loader blocked but the format-specific ones called below,
// so that its generic modules never see user bytes.
std::expected<void, ImageError> ensure_vips() {
  static std::once_flag once;
  static bool ok = false;
  // Runs once whether it succeeds or not: after a failed start `ok` stays false and later calls
  // return the same error without another attempt.
  std::call_once(once, [] {
    tensor::AllSignalsBlocked blocked;
    if (VIPS_INIT("ovra") != 0) {
      vips_error_clear();
      return;
    }
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(static_cast<int>(std::min<std::size_t>(runtime::threading::get_effective_thread_limit(), 1024)));
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                                           G_LOG_LEVEL_DEBUG),
                      keep_warning, nullptr);
    // Blocking the base class blocks every loader under it, so the exceptions have to be lifted
    // afterwards; in the other order they would be blocked again. A format added to
    // decode_with_vips also needs its loader in this list.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : {"VipsForeignLoadPngBuffer", "VipsForeignLoadJpegBuffer", "VipsForeignLoadNsgifBuffer",
                             "VipsForeignLoadWebpBuffer", "VipsForeignLoadTiffBuffer", "VipsForeignLoadPpmBuffer",
                             "VipsForeignLoadRadBuffer"})
      vips_operation_block_set(name, FALSE);
    ok = true;
  });
  if (!ok) return std::unexpected(detail::image_error("the image library could not be started"));
  return {};
}

std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> b) noexcept {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(b, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(b, "RIFF") && b.size() >= 12 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) return ImageFormat::WebP;
  // Signatures with a zero byte need their length given. Built from a plain literal, the view
  // would end at the first zero, and the icon signature further down would be empty and match any
  // input.
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)) ||
      starts_with(b, std::string_view("II+\0", 4)) || starts_with(b, std::string_view("MM\0+", 4)))
    return ImageFormat::Tiff;
  if (starts_with(b, "#?RADIANCE") || starts_with(b, "#?RGBE")) return ImageFormat::Hdr;
  if (starts_with(b, "\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
  if (starts_with(b, "DDS ")) return ImageFormat::Dds;
  if (starts_with(b, "farbfeld")) return ImageFormat::Farbfeld;
  if (starts_with(b, "qoif")) return ImageFormat::Qoi;
  if (b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0 &&
      (std::memcmp(b.data() + 8, "avif", 4) == 0 || std::memcmp(b.data() + 8, "avis", 4) == 0))
    return ImageFormat::Avif;
  // The weaker tests come last: two or three bytes, then the TGA header check, which has no
  // signature to go by.
  if (starts_with(b, "BM")) return ImageFormat::Bmp;
  if (starts_with(b, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
  if (b.size() >= 3 && b[0] == 0x0a && b[1] <= 5 && b[2] == 1) return ImageFormat::Pcx;
  if (looks_like_tga(b)) return ImageFormat::Tga;
  return std::nullopt;
}

std::string_view mime_type(ImageFormat format) noexcept {
  switch (format) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Gif: return "image/gif";
    case ImageFormat::WebP: return "image/webp";
    case ImageFormat::Tiff: return "image/tiff";
    case ImageFormat::Pnm: return "image/x-portable-anymap";
    case ImageFormat::Hdr: return "image/vnd.radiance";
    case ImageFormat::OpenExr: return "image/x-exr";
    case ImageFormat::Bmp: return "image/bmp";
    case ImageFormat::Ico: return "image/x-icon";
    case ImageFormat::Tga: return "image/x-targa";
    case ImageFormat::Dds: return "image/vnd-ms.dds";
    case ImageFormat::Farbfeld: return "application/octet-stream";
    case ImageFormat::Qoi: return "image/x-qoi";
    case ImageFormat::Avif: return "image/avif";
    case ImageFormat::Pcx: return "image/vnd.zbrush.pcx";
  }
  return "application/octet-stream";
}

std::expected<RgbImage, ImageError> decode(std::span<const std::uint8_t> bytes, std::uint32_t short_side) {
  using namespace detail;
  const auto format = guess_format(bytes);
  if (!format) return std::unexpected(image_error("Failed to guess image format"));
  switch (*format) {
    case ImageFormat::Bmp: return decode_bmp(bytes);
    case ImageFormat::Ico: return decode_ico(bytes);
    case ImageFormat::Tga: return decode_tga(bytes);
    case ImageFormat::Dds: return decode_dds(bytes);
    case ImageFormat::Farbfeld: return decode_farbfeld(bytes);
    case ImageFormat::Qoi: return decode_qoi(bytes);
    case ImageFormat::OpenExr: return decode_exr(bytes);
    // guess_format matched two bytes to get here, so bytes[1] exists. P7 is the PAM variant with
    // its own decoder; P1 to P6 go to libvips.
    case ImageFormat::Pnm: return bytes[1] == '7' ? decode_pam(bytes) : decode_with_vips(*format, bytes);
    // Only JPEG and WebP make use of `short_side`; the other formats are decoded in full.
    default: return decode_with_vips(*format, bytes, short_side);
  }
}

// Brings a sample of any type to 0..255: a 16-bit 32768 becomes 127.502 and rounds to 128, and a
// float 0.5 also gives 128. NaN is turned into 0 first, because a clamp would let it through to a
// cast with no defined result.
std::uint8_t to_u8(double v, SampleType type) noexcept {
  double r = v;
  switch (type) {
    case SampleType::U8: break;
    case SampleType::U16: r = v * 255.0 / 65535.0; break;
    case SampleType::F32: r = std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0) * 255.0; break;
  }
  return static_cast<std::uint8_t>(std::clamp(std::round(r), 0.0, 255.0));
}

// Scales by the larger ratio, so that both sides reach `size`, and returns the centre window. For
// 640x480 and 224 the ratio is 224 / 480, the full result would be 299x224, and columns 37 to 260
// are kept. The image must have pixels and `size` must be at least 1, since the row range is taken
// from the first tap.
RgbImage fill_resize(const RgbImage& image, std::uint32_t size) {
  const double s = std::max(static_cast<double>(size) / image.width, static_cast<double>(size) / image.height);
  const std::size_t ow = scaled(image.width, s), oh = scaled(image.height, s);
  const std::size_t iw = image.width;
  // Only the centre window is computed: a thin image scales up to a side of millions of samples,
  // of which the crop keeps `size`.
  const std::size_t x0 = ow > size ? (ow - size) / 2 : 0, y0 = oh > size ? (oh - size) / 2 : 0;
  const std::size_t cw = std::min<std::size_t>(ow, size), ch = std::min<std::size_t>(oh, size);
  const Taps hx = triangle_taps(iw, ow, x0, cw), vy = triangle_taps(image.height, oh, y0, ch);
  // The rows the vertical taps read. For a 100x1000 image and a size of 50, the window starts at
  // output row 225 of 500 and needs input rows 449 to 550, so 102 of the 1000 rows are filtered.
  // `across` starts at `top`, hence the subtraction in both passes.
  std::size_t top = vy.first.front(), bottom = top;
  for (std::size_t y = 0; y < ch; ++y) bottom = std::max(bottom, vy.first[y] + vy.weights[y].size());
  // Horizontal pass first over the input rows the window reads, each pass stored back in the
  // sample type.
  std::vector<float> across((bottom - top) * cw * 3);
  for (std::size_t y = top; y < bottom; ++y)
    for (std::size_t x = 0; x < cw; ++x)
      for (std::size_t c = 0; c < 3; ++c) {
        double acc = 0;
        const auto& w = hx.weights[x];
        for (std::size_t k = 0; k < w.size(); ++k) acc += w[k] * image.at((y * iw + hx.first[x] + k) * 3 + c);
        across[((y - top) * cw + x) * 3 + c] = static_cast<float>(store(acc, image.type));
      }
  RgbImage out;
  out.width = static_cast<std::uint32_t>(cw);
  out.height = static_cast<std::uint32_t>(ch);
  out.type = image.type;
  out.bytes.resize(out.sample_count() * sample_size(image.type));
  for (std::size_t y = 0; y < ch; ++y) {
    const auto& w = vy.weights[y];
    for (std::size_t x = 0; x < cw; ++x)
      for (std::size_t c = 0; c < 3; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < w.size(); ++k) acc += w[k] * across[((vy.first[y] + k - top) * cw + x) * 3 + c];
        out.set((y * cw + x) * 3 + c, static_cast<float>(store(acc, image.type)));
      }
  }
  return out;
}

std::vector<float> crop_to_tensor(const RgbImage& resized, std::uint32_t size) {
  // After fill_resize both offsets are 0. They matter for a larger image, whose centre is taken.
  const std::size_t x0 = resized.width > size ? (resized.width - size) / 2 : 0;
  const std::size_t y0 = resized.height > size ? (resized.height - size) / 2 : 0;
  // -1 is black, the value of a 0 sample, and remains wherever the image is smaller than the
  // square. In that case the image sits at the top left.
  std::vector<float> out(3ull * size * size, -1.0f);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < size && y0 + y < resized.height; ++y)
      for (std::size_t x = 0; x < size && x0 + x < resized.width; ++x) {
        const double v = resized.at(((y0 + y) * resized.width + x0 + x) * 3 + c);
        // Turns interleaved samples into three planes: at a size of 224, green starts at index
        // 50176. Going through to_u8 first limits the tensor to 256 levels, with 0 giving -1 and
        // 255 giving 1.
        out[(c * size + y) * size + x] = static_cast<float>(to_u8(v, resized.type) * 2.0 / 255.0 - 1.0);
      }
  return out;
}

std::expected<std::vector<float>, ImageError> preprocess(std::span<const std::uint8_t> bytes, std::uint32_t size) {
  // Passing `size` lets the codec shrink a large JPEG or WebP to no less than about twice the
  // target, which leaves the last reduction to the triangle filter.
  auto image = decode(bytes, size);
  if (!image) return std::unexpected(image.error());
  return crop_to_tensor(fill_resize(*image, size), size);
}

}  // namespace ovra::model::image
