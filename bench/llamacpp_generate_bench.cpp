// Greedy generation speed of llamacpp_generate: argv[1] a GGUF file, argv[2] a file with the user
// prompt, argv[3] n_ctx, argv[4] the thread count, argv[5] the tokens to generate. The prompt goes
// through the built-in "chatml" template, as a user's would. After one warm-up call it prints
// "ready"; then each line read from stdin runs one timed call, each with the fresh context the
// adapter makes, and prints its seconds, so that a driver can interleave its rounds with a peer's.
// At the end of input it creates and frees as many contexts with the adapter's parameters on their
// own (what the fresh context costs a call) and prints one JSON object: the reply of the last call
// and the seconds of each context.
#include "model/adapter/llamacpp/context.hpp"
#include "model/adapter/llamacpp/generate.hpp"
#include "model/adapter/llamacpp/llama_api.hpp"
#include "runtime/threading/library_threads.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

namespace m = ovra::model;
namespace lc = ovra::adapter::llamacpp;

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const int n_ctx = std::atoi(argv[3]);
  // The thread budget as the extension's setting hands it out: to llama.cpp's contexts and to the
  // OpenBLAS that ggml's BLAS module brings in for the prompt pass.
  ovra::runtime::threading::llamacpp_threads::set_effective_thread_limit(static_cast<std::uint32_t>(std::atoi(argv[4])));
  ovra::runtime::threading::set_mkl_threads(std::atoi(argv[4]));
  auto config = m::LlamaCppGenerateConfig::from_configuration(
      {{"local_path", argv[1]}, {"n_ctx", n_ctx}, {"chat_template", "chatml"}});
  if (!config) {
    std::cerr << config.error().message() << "\n";
    return 1;
  }
  auto loaded = lc::open_gguf_model("llamacpp_generate", config->source);
  if (!loaded) {
    std::cerr << loaded.error().message() << "\n";
    return 1;
  }
  llama_model* model = loaded->model.get();
  const lc::LlamaCppGenerateAdapter adapter(std::move(*config), std::move(*loaded));

  std::ifstream in(argv[2]);
  std::stringstream prompt_text;
  prompt_text << in.rdbuf();
  const std::string prompt = prompt_text.str();
  const std::string_view prompts[] = {prompt};
  m::InferenceConfig settings;
  settings.temperature = 0.0;
  settings.max_tokens = static_cast<std::uint64_t>(std::atoi(argv[5]));

  auto reply = adapter.perform_batch(prompts, &settings);  // warm-up
  int rounds = 0;
  std::cout << "ready" << std::endl;
  for (std::string line; reply && std::getline(std::cin, line); ++rounds) {
    const auto start = std::chrono::steady_clock::now();
    reply = adapter.perform_batch(prompts, &settings);
    std::cout << since(start) << std::endl;
  }
  if (!reply) {
    std::cerr << reply.error().message() << "\n";
    return 1;
  }

  nlohmann::json out = {{"reply", reply->front()}, {"context_seconds", nlohmann::json::array()}};
  const llama_context_params params = lc::base_context_params(static_cast<std::uint32_t>(n_ctx));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    llama_context* ctx = lc::llama().init_from_model(model, params);
    if (!ctx) return 1;
    lc::llama().free(ctx);
    out["context_seconds"].push_back(since(start));
  }
  std::cout << out.dump() << std::endl;
}
