// The jobs of the sandbox program: each one is the layer's own code, run here instead of in the
// server process.
#include "sandbox/jobs.hpp"

#include "extract/pdf/pdf_sandbox.hpp"
#include "model/adapter/llamacpp/probe.hpp"
#include "model/image/batch.hpp"
#include "model/threading/cpu_threads.hpp"
#include "pdf/render.hpp"

namespace ovra::sandbox {

int run_job(const std::string& job, const std::vector<std::string>& args, std::string_view input,
            const std::function<bool(std::string_view)>& write) {
  if (job == "pdf-render") return render_job(args, input, write);
  if (job == "pdf-text") {
    auto workers = [](std::size_t threads) {
      threading::store_effective_thread_limit(threads);
      return extract::PageWorkers{threads, [](const auto& tasks) { threading::get_thread_pool()->run_tasks(tasks); }};
    };
    return extract::pdf_text_job(args, input, workers, write);
  }
  if (job == "gguf-probe") return adapter::llamacpp::probe_job(args, input, write);
  if (job == "image") return model::image::preprocess_job(args, input, write);
  return 64;
}

}  // namespace ovra::sandbox
