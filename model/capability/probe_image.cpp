// The built-in probe image (drawn by scripts/make_probe_image.py) and readers over it.
#include "model/capability/adapters.hpp"

namespace ovra::model {

namespace {
constexpr std::uint8_t probe_png[] = {
#embed "probe_image.png"
};
}  // namespace

std::span<const std::uint8_t> probe_image_bytes() noexcept { return probe_png; }

std::unique_ptr<SeekableBufferedReader> probe_image_reader() {
  return std::make_unique<MemoryReader>(MemoryReader::over_static(probe_png, 8192));
}

}  // namespace ovra::model
