// OpenEXR, read from memory through libOpenEXR (libvips reads it only from files): the first part's
// R, G and B channels, or its luminance Y, as 32-bit floats.
#include "model/image/decoders.hpp"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfContextInit.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfThreading.h>

#include <Iex.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace ovra::model::image::detail {
namespace {

// Gives OpenEXR a view of the caller's bytes, which must outlive the stream since nothing is
// copied. The sequential calls share `pos_`; the read that takes an offset leaves it alone, which
// is what lets isStatelessRead answer true.
class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes bytes) : Imf::IStream("image"), bytes_(bytes) {}

  bool read(char c[], int n) override {
    // seekg accepts positions past the end, so `pos_` is compared first: otherwise the subtraction
    // would wrap and let the copy run outside the data.
    if (n < 0 || pos_ > bytes_.size() || static_cast<std::uint64_t>(n) > bytes_.size() - pos_)
      throw Iex::InputExc("the data ends early");
    std::memcpy(c, bytes_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::uint64_t>(n);
    // False means that this read reached the end, not that it failed; a short read throws instead.
    return pos_ < bytes_.size();
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override { pos_ = pos; }
  std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
  bool isStatelessRead() const override { return true; }
  std::int64_t read(void* buf, std::uint64_t sz, std::uint64_t offset) override {
    if (offset >= bytes_.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(sz, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, static_cast<std::size_t>(n));
    return static_cast<std::int64_t>(n);
  }

 private:
  Bytes bytes_;
  std::uint64_t pos_ = 0;
};

// The library's own reports go to stderr, which in a backend is the server log; its exceptions carry
// what the caller needs.
void quiet(exr_const_context_t, exr_result_t, const char*) {}

}  // namespace

Decoded decode_exr(Bytes bytes) {
  try {
    MemoryStream stream(bytes);
    Imf::ContextInitializer init;
    init.setInputStream(&stream).setErrorHandler(quiet);
    // No threads of OpenEXR's own: the caller already runs on a worker of the CPU budget.
    Imf::InputFile file(stream.fileName(), init, 0);
    const Imf::Header& header = file.header();
    const Imath::Box2i window = header.dataWindow();
    // Both ends of the data window are inclusive and may be negative: -10 to 9 is 20 pixels. The
    // 64-bit arithmetic keeps a window spanning most of the int range from overflowing.
    const std::int64_t width = static_cast<std::int64_t>(window.max.x) - window.min.x + 1;
    const std::int64_t height = static_cast<std::int64_t>(window.max.y) - window.min.y + 1;
    if (width <= 0 || height <= 0) return std::unexpected(damaged("the image has no pixels"));
    const Imf::ChannelList& channels = header.channels();
    const char* names[3] = {"R", "G", "B"};
    const bool rgb = channels.findChannel("R") || channels.findChannel("G") || channels.findChannel("B");
    if (!rgb && !channels.findChannel("Y")) return std::unexpected(damaged("the image has no R, G, B or Y channel"));
    // One colour channel is enough to count as RGB. A colour channel the file lacks is filled with
    // 0 by its slice, so a file with R alone comes out red.
    if (!rgb) names[0] = names[1] = names[2] = "Y";
    for (const char* name : names)
      if (const Imf::Channel* c = channels.findChannel(name); c && (c->xSampling != 1 || c->ySampling != 1))
        return std::unexpected(damaged("subsampled channels are not supported"));
    auto out = allocate(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), 3, sizeof(float),
                        SampleType::F32);
    if (!out) return out;
    Imf::FrameBuffer frame;
    const std::size_t x_stride = 3 * sizeof(float), y_stride = x_stride * static_cast<std::size_t>(width);
    for (std::size_t c = 0; c < (rgb ? 3u : 1u); ++c)
      frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, out->bytes.data() + c * sizeof(float), window, x_stride,
                                              y_stride));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    // Y was read into the first sample of each pixel only, and is copied to the other two here.
    if (!rgb)
      for (std::size_t i = 0; i < out->sample_count(); i += 3) {
        out->set(i + 1, out->at(i));
        out->set(i + 2, out->at(i));
      }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(damaged(e.what()));
  }
}

}  // namespace ovra::model::image::detail
