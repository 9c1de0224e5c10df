// Embeddings per second of bert_local from texts to normalised vectors: argv[1] a model directory
// (config.json, tokenizer.json, model.safetensors), argv[2] a JSON array of texts, argv[3] the batch
// size, argv[4] the rounds, argv[5] the CPU budget, and optionally argv[6] a file that receives the
// warm-up batch's vectors as JSON, for a comparison with a peer's. Prints "embeddings seconds".
#include "model/adapter/bert/bert_local.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "runtime/threading/library_threads.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace m = ovra::model;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) return 2;
  const std::filesystem::path dir = argv[1];
  // The budget as the extension's thread setting hands it out: to the pool and to OpenBLAS.
  ovra::runtime::threading::set_effective_thread_limit(static_cast<std::size_t>(std::atoi(argv[5])));
  ovra::runtime::threading::set_mkl_threads(std::atoi(argv[5]));
  if (auto rt = m::tensor::ensure_ggml_runtime(); !rt) {
    std::cerr << rt.error().message() << "\n";
    return 1;
  }
  std::ifstream cfg(dir / "config.json");
  auto shape = m::tensor::BertShape::from_config(nlohmann::json::parse(cfg));
  auto file = m::tensor::SafetensorsFile::open(dir / "model.safetensors");
  auto tok = m::tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  if (!shape || !file || !tok) {
    std::cerr << "cannot read the model\n";
    return 1;
  }
  auto weights = m::tensor::WeightStore::load(std::move(*file));
  if (!weights) return 1;
  auto encoder = m::tensor::BertEncoder::create(*shape, std::move(*weights));
  if (!encoder) {
    std::cerr << encoder.error().message() << "\n";
    return 1;
  }
  m::BertLocalAdapter adapter(std::move(*encoder), std::move(*tok));
  std::ifstream in(argv[2]);
  auto texts = nlohmann::json::parse(in).get<std::vector<std::string>>();
  const std::size_t batch = static_cast<std::size_t>(std::atoi(argv[3]));
  texts.resize(batch, texts.front());
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const int rounds = std::atoi(argv[4]);
  auto warm = adapter.encode_batch(views);
  if (!warm) return 1;
  if (argc == 7) std::ofstream(argv[6]) << nlohmann::json(*warm).dump();
  std::size_t done = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    auto out = adapter.encode_batch(views);
    if (!out) {
      std::cerr << out.error().message() << "\n";
      return 1;
    }
    done += out->size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.6f\n", done, seconds);
}
