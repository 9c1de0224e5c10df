// Reads an image file; writes, for image_vs_pil.py, either its decoded pixels in 8-bit RGB
// ("pixels": width and height as two little-endian u32, then the bytes) or its [3, 224, 224]
// tensor as little-endian float32 ("tensor"). A refused image prints its error and exits 2.
#include "model/image/image.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

using namespace ovra::model::image;

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::string_view(argv[1]) == "pixels") {
    auto image = decode(bytes);
    if (!image) {
      std::fprintf(stderr, "%s\n", image.error().message().c_str());
      return 2;
    }
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 4; ++i) {
      out[i] = static_cast<std::uint8_t>(image->width >> (8 * i));
      out[4 + i] = static_cast<std::uint8_t>(image->height >> (8 * i));
    }
    for (std::size_t i = 0; i < image->sample_count(); ++i) out.push_back(to_u8(image->at(i), image->type));
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
  }
  auto tensor = preprocess(bytes);
  if (!tensor) {
    std::fprintf(stderr, "%s\n", tensor.error().message().c_str());
    return 2;
  }
  return std::fwrite(tensor->data(), sizeof(float), tensor->size(), stdout) == tensor->size() ? 0 : 1;
}
