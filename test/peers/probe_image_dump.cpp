// Writes the built-in probe image to stdout, read through its reader, for probe_image_vs_pil.py.
#include "model/capability/adapters.hpp"

#include <cstdio>
#include <vector>

int main() {
  std::vector<std::uint8_t> bytes;
  auto reader = ovra::model::probe_image_reader();
  if (!reader->read_to_end(bytes)) return 1;
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
