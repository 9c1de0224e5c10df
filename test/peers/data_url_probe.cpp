// Prints, for each file named on the command line, one JSON line: the MIME type of the image format
// recognised from its leading bytes and its data URL, or {"mime": null} when no format is.
#include "common/json/error.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model/remote/image_data_url.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

using namespace ovra;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    model::MemoryReader reader(std::move(bytes));
    json::Value line = {{"file", argv[i]}, {"mime", nullptr}};
    auto format = model::remote::recognise_format(reader);
    if (!format) {
      line["error"] = format.error().message();
    } else if (*format) {
      line["mime"] = model::image::mime_type(**format);
      auto url = model::remote::data_url(reader, model::image::mime_type(**format));
      if (url) line["data_url"] = *url;
    }
    std::cout << line.dump() << '\n';
  }
  return 0;
}
