// The jobs of the sandbox program: each one is the layer's own code, run here instead of in the
// server process. PDF text is read by the program itself; the other jobs are in the module
// ovra-sandbox-media.so beside it, loaded only when one of them runs: libvips and the dozens of
// libraries it brings take longer to load than a small document takes to read.
#include "sandbox/jobs.hpp"

#include "extract/pdf/pdf_sandbox.hpp"
#include "runtime/threading/cpu_threads.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace ovra::sandbox {

namespace {

using MediaJob = int (*)(const std::string&, const std::vector<std::string>&, std::string_view,
                         const std::function<bool(std::string_view)>&);

MediaJob media_job() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  const auto module = self.parent_path() / "ovra-sandbox-media.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    std::fprintf(stderr, "%s\n", why ? why : "the media module could not be loaded");
    return nullptr;
  }
  return reinterpret_cast<MediaJob>(dlsym(handle, "ovra_sandbox_media_job"));
}

}  // namespace

int run_job(const std::string& job, const std::vector<std::string>& args, std::string_view input,
            const std::function<bool(std::string_view)>& write) {
  if (job == "pdf-text") {
    auto workers = [](std::size_t threads) {
      runtime::threading::store_effective_thread_limit(threads);
      return extract::PageWorkers{threads, [](const auto& tasks) { runtime::threading::get_thread_pool()->run_tasks(tasks); }};
    };
    return extract::pdf_text_job(args, input, workers, write);
  }
  if (job == "pdf-render" || job == "image" || job == "gguf-probe") {
    MediaJob run = media_job();
    return run ? run(job, args, input, write) : 69;
  }
  return 64;
}

}  // namespace ovra::sandbox
