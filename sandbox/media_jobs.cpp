// The sandbox program's jobs that need libvips, the renderer or llama.cpp, in a module of their own
// that only the processes running one of them load.
#include "sandbox/jobs.hpp"

#include "model/adapter/llamacpp/probe.hpp"
#include "model/image/batch.hpp"
#include "pdf/render.hpp"

extern "C" __attribute__((visibility("default"))) int ovra_sandbox_media_job(
    const std::string& job, const std::vector<std::string>& args, std::string_view input,
    const std::function<bool(std::string_view)>& write) {
  if (job == "pdf-render") return ovra::render_job(args, input, write);
  if (job == "image") return ovra::model::image::preprocess_job(args, input, write);
  if (job == "gguf-probe") return ovra::adapter::llamacpp::probe_job(args, input, write);
  return 64;
}
