// PDF page rendering: Pdf2ImageConfig, the options of pdf_to_image and the PdfToImage step, and
// render_pdf_to_images, which renders in a sandbox process of its own: it opens libpdfium.so there
// and encodes each page as PNG or JPEG. Server-free: the cancel check is handed in.
#pragma once

#include "common/json/record.hpp"
#include "common/sandbox/sandbox.hpp"
#include "error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

enum class OutputFormat { Png, Jpeg };

struct Pdf2ImageConfig {
  std::uint16_t dpi = 300;
  std::optional<std::uint32_t> first_page;
  std::optional<std::uint32_t> last_page;
  std::optional<std::uint32_t> max_pages;
  bool render_annotations = true;
  OutputFormat format = OutputFormat::Png;

  // All six keys, null for the page keys that are unset.
  json::Value to_json() const;

  bool operator==(const Pdf2ImageConfig&) const = default;
};

// A page's bitmap is refused before it is made when it would hold more pixels than this (1 GiB of
// RGBA) or have a side over 32,767 (the renderer's limit).
inline constexpr std::uint64_t max_page_pixels = 268435456;
inline constexpr std::int64_t max_page_side = 32767;

// A side in pixels: points × scale in single precision, rounded half away from zero, saturated to
// the signed 32-bit range.
std::int32_t page_pixels(float points, float scale) noexcept;

// The directory of the loaded file that holds this code, if the loader names one.
std::optional<std::string> find_extension_dir();
// Where the call looks for libpdfium.so: $OVRA_PDFIUM_DIR, else the extension's ovra/ subdirectory
// or its own directory when the file is there, else /usr/lib/pdfium/.
std::string pdfium_library_path();

// The selected pages as PNG or JPEG files, in page order, made by the sandbox program's job
// "pdf-render". A crash or a limit of that process is a PdfRenderError "the PDF could not be
// rendered: ..."; on a cancel (`canceled` answering true) the process is killed and the caller must
// raise the cancel instead of using the error.
std::expected<std::vector<std::string>, OVRAError> render_pdf_to_images(std::span<const std::uint8_t> bytes,
                                                                        const Pdf2ImageConfig& config,
                                                                        const sandbox::CancelCheck& canceled = {});

// The sandbox's side: arguments the library's path and the options' JSON, input the document; a
// frame 'I' per file, or an error frame ('B' for the binding, 'R' for the document, then the text).
int render_job(const std::vector<std::string>& args, std::string_view input,
               const std::function<bool(std::string_view)>& write);

// The encoders, on an 8-bit RGBA image of width × height (rows packed).
std::expected<std::string, std::string> encode_png(const std::uint8_t* rgba, std::int32_t width, std::int32_t height);
std::expected<std::string, std::string> encode_jpeg(const std::uint8_t* rgba, std::int32_t width, std::int32_t height);

}  // namespace ovra

namespace ovra::json {

template <>
struct Codec<OutputFormat> {
  static OutputFormat read(const Value& v, Reader& r);
  static void write(OutputFormat f, Value& out);
  static std::string expecting() { return "internally tagged enum OutputFormat"; }
};

// An object or an array of up to six values; written with all six keys.
template <>
struct Codec<Pdf2ImageConfig> {
  static Pdf2ImageConfig read(const Value& v, Reader& r);
  static void write(const Pdf2ImageConfig& c, Value& out);
  static std::string expecting() { return "struct Pdf2ImageConfig"; }
};

}  // namespace ovra::json
