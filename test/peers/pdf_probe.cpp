// PDF page text and page images for the poppler-utils peer (pdf_vs_poppler_utils.py):
//   pdf_probe text FILE                  the page results as JSON
//   pdf_probe render FILE OUTDIR OPTIONS the files OUTDIR/0, OUTDIR/1, ...; the count or the error as JSON
// Both read in the sandbox program ($OVRA_SANDBOX_PROGRAM), as the extension does. Built a second
// time without the render mode (ovra_pdf_text_probe), which then loads none of the model layer's or
// the renderer's libraries, so that timing the text mode does not time their start.
#include "common/json/text.hpp"
#include "extract/pdf/pdf_sandbox.hpp"
#include "runtime/threading/cpu_threads.hpp"
#ifdef OVRA_PDF_PROBE_RENDER
#include "options.hpp"
#include "pdf/render.hpp"
#endif

#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

int main(int argc, char** argv) {
  using ovra::json::Value;
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "text" && argc == 3) {
    const std::string bytes = read_file(argv[2]);
    // Pages read over the threads of the CPU budget, as the extension reads them.
    auto results = ovra::extract::structured_pdf_parse_sandboxed(as_bytes(bytes),
                                                                 ovra::runtime::threading::get_effective_thread_limit());
    Value out = Value::object();
    if (!results) {
      out["error"] = results.error().message();
    } else {
      out["pages"] = Value::array();
      for (const auto& [page, result] : *results) {
        Value row = {{"page", page}};
        if (result)
          row["text"] = *result;
        else
          row["error"] = result.error().message();
        out["pages"].push_back(row);
      }
    }
    std::cout << out.dump() << "\n";
    return 0;
  }
#ifdef OVRA_PDF_PROBE_RENDER
  if (mode == "render" && argc == 5) {
    const std::string bytes = read_file(argv[2]);
    auto options = ovra::json::parse(argv[4]);
    if (!options) return 2;
    auto config = ovra::strict_from_value<ovra::Pdf2ImageConfig>(*options);
    Value out = Value::object();
    if (!config) {
      out["error"] = config.error().message();
    } else if (auto images = ovra::render_pdf_to_images(as_bytes(bytes), *config); !images) {
      out["error"] = images.error().message();
    } else {
      for (std::size_t i = 0; i < images->size(); ++i)
        std::ofstream(std::string(argv[3]) + "/" + std::to_string(i), std::ios::binary) << (*images)[i];
      out["count"] = images->size();
    }
    std::cout << out.dump() << "\n";
    return 0;
  }
#endif
  std::cerr << "usage: pdf_probe text FILE | render FILE OUTDIR OPTIONS\n";
  return 2;
}
