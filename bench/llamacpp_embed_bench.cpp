// Texts per second of llamacpp_embeddings: argv[1] a GGUF file, argv[2] a JSON array of texts,
// argv[3] n_ctx, argv[4] the thread count, argv[5] the pooling. Encodes the texts in one batch (each
// text decoded alone, as the adapter does), then creates and frees as many contexts with the same
// parameters: what a context per text would add. Prints "texts seconds context_seconds".
#include "model/adapter/llamacpp/embeddings.hpp"
#include "runtime/threading/library_threads.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace m = ovra::model;
using ovra::adapter::llamacpp::LlamaCppEmbeddingAdapter;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  ovra::runtime::threading::llamacpp_threads::set_effective_thread_limit(static_cast<std::uint32_t>(std::atoi(argv[4])));
  m::Model model{"bench", "llamacpp_embeddings",
                 {{"local_path", argv[1]}, {"n_ctx", std::atoi(argv[3])}, {"pooling", argv[5]}}};
  auto adapter = LlamaCppEmbeddingAdapter::create(std::move(model));
  if (!adapter) {
    std::cerr << adapter.error().message() << "\n";
    return 1;
  }
  std::ifstream in(argv[2]);
  const auto texts = nlohmann::json::parse(in).get<std::vector<std::string>>();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  if (!(*adapter)->encode_batch(std::span(views).first(10))) return 1;  // warm-up

  auto start = std::chrono::steady_clock::now();
  auto out = (*adapter)->encode_batch(views);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out) {
    std::cerr << out.error().message() << "\n";
    return 1;
  }

  const auto session = (*adapter)->session();
  const llama_context_params params = session.context_params();
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    llama_context* ctx = ovra::adapter::llamacpp::llama().init_from_model(const_cast<llama_model*>(&session.model()), params);
    if (!ctx) return 1;
    ovra::adapter::llamacpp::llama().free(ctx);
  }
  const double context_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.6f %.6f\n", out->size(), seconds, context_seconds);
}
