// Greedy generation speed of the Llama decoder: argv[1] a model directory (config.json,
// model.safetensors), argv[2] the prompt length, argv[3] the tokens to generate, argv[4] the CPU
// budget, and optionally argv[5] a file that receives the generated ids as JSON, for a comparison
// with a peer's. The prompt is ids 1, 2, 3, ...; every step takes the highest logit and nothing
// stops it. Prints "tokens seconds" for the whole run, prompt included.
#include "model/tensor/llama_decoder.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "runtime/threading/library_threads.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace m = ovra::model;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const std::filesystem::path dir = argv[1];
  const int prompt = std::atoi(argv[2]);
  const int steps = std::atoi(argv[3]);
  // The budget as the extension's thread setting hands it out: to the pool and to OpenBLAS.
  ovra::runtime::threading::set_effective_thread_limit(static_cast<std::size_t>(std::atoi(argv[4])));
  ovra::runtime::threading::set_mkl_threads(std::atoi(argv[4]));
  if (auto rt = m::tensor::ensure_ggml_runtime(); !rt) {
    std::cerr << rt.error().message() << "\n";
    return 1;
  }
  std::ifstream cfg(dir / "config.json");
  auto shape = m::tensor::LlamaShape::from_config(nlohmann::json::parse(cfg), false);
  auto file = m::tensor::SafetensorsFile::open(dir / "model.safetensors");
  if (!shape || !file) {
    std::cerr << "cannot read the model\n";
    return 1;
  }
  auto weights = m::tensor::WeightStore::load(std::move(*file));
  if (!weights) return 1;
  auto decoder = m::tensor::LlamaDecoder::create(*shape, std::move(*weights));
  if (!decoder) {
    std::cerr << decoder.error().message() << "\n";
    return 1;
  }
  std::vector<std::int32_t> ids;
  for (int i = 0; i < prompt; ++i) ids.push_back(1 + i);
  std::vector<std::int32_t> generated;
  auto run = [&]() -> bool {
    m::tensor::LlamaKvCache cache;
    std::vector<std::int32_t> feed = ids;
    generated.clear();
    for (int i = 0; i < steps; ++i) {
      auto logits = decoder->step(feed, cache);
      if (!logits) {
        std::cerr << logits.error().message() << "\n";
        return false;
      }
      feed = {static_cast<std::int32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin())};
      generated.push_back(feed.front());
    }
    return true;
  };
  {
    // Warm-up: pages in the mapped weights.
    m::tensor::LlamaKvCache cache;
    if (!decoder->step(ids, cache)) return 1;
  }
  auto start = std::chrono::steady_clock::now();
  if (!run()) return 1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (argc == 6) std::ofstream(argv[5]) << nlohmann::json(generated).dump();
  std::printf("%d %.6f\n", steps, seconds);
}
