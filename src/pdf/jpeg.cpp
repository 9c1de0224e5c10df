// The JPEG encoder of page images, on libjpeg directly: quality-75 tables, no chroma subsampling,
// a JFIF header without density unit. Kept apart from libvips, whose headers rename libjpeg's.
#include "pdf/render.hpp"

#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <format>

namespace ovra {
namespace {

struct JpegFailure {
  std::jmp_buf jump;
  jpeg_error_mgr manager;
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JpegFailure*>(reinterpret_cast<char*>(cinfo->err) - offsetof(JpegFailure, manager));
  cinfo->err->format_message(cinfo, failure->message);
  std::longjmp(failure->jump, 1);
}

// Everything between setjmp and longjmp is plain C data, so the jump skips no destructor.
bool jpeg_compress_rgba(const std::uint8_t* rgba, std::int32_t width, std::int32_t height, unsigned char** out,
                        unsigned long* size, JpegFailure& failure) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;  // the alpha channel is dropped on the way in
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);  // Annex K tables scaled by (v × 50 + 50) / 100, within 1..255
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgba + static_cast<std::size_t>(cinfo.next_scanline) * width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::expected<std::string, std::string> encode_jpeg(const std::uint8_t* rgba, std::int32_t width,
                                                    std::int32_t height) {
  if (width < 1 || height < 1 || width > 65535 || height > 65535)
    return std::unexpected(
        std::format("an image of {} x {} pixels: each side must be between 1 and 65535", width, height));
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  JpegFailure failure;
  const bool ok = jpeg_compress_rgba(rgba, width, height, &buffer, &length, failure);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buffer), length);
  std::free(buffer);
  if (!ok) return std::unexpected(std::string(failure.message));
  return out;
}

}  // namespace ovra
