// Images per second of clip_local from JPEG bytes to normalised vectors: argv[1] a directory with
// the ViT-B/32 "model.safetensors", argv[2] a directory of images (taken in name order), argv[3] the
// CPU budget. Prints "images seconds preprocessing_seconds", the last from a separate pass of the
// decoding and preprocessing alone. OVRA_BENCH_FUSED=0 computes with ggml's own operations instead
// of the fused ones, for comparing the two.
#include "model/adapter/clip/clip_local.hpp"
#include "model/image/batch.hpp"
#include "model/tensor/fused_ops.hpp"
#include "runtime/threading/cpu_threads.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

namespace m = ovra::model;

namespace {

m::ImageInputs readers(const std::vector<std::vector<std::uint8_t>>& files) {
  m::ImageInputs out;
  for (const auto& bytes : files) out.push_back(std::make_unique<m::MemoryReader>(bytes));
  return out;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ovra::runtime::threading::set_effective_thread_limit(static_cast<std::size_t>(std::atoi(argv[3])));
  if (const char* fused = std::getenv("OVRA_BENCH_FUSED"); fused && std::string_view(fused) == "0")
    m::tensor::set_fused_ops(false);
  if (auto rt = m::tensor::ensure_ggml_runtime(); !rt) {
    std::cerr << rt.error().message() << "\n";
    return 1;
  }
  auto file = m::tensor::SafetensorsFile::open(std::filesystem::path(argv[1]) / "model.safetensors");
  if (!file) return 1;
  auto weights = m::tensor::WeightStore::load(std::move(*file));
  if (!weights) return 1;
  auto encoder = m::tensor::ClipEncoder::create(m::tensor::ClipShape::vit_b32(), std::move(*weights));
  if (!encoder) {
    std::cerr << encoder.error().message() << "\n";
    return 1;
  }
  // The text side is not measured: any tokenizer serves.
  auto tok = m::tokenizer::Tokenizer::from_json(
      R"({"model": {"type": "BPE", "vocab": {"<|endoftext|>": 0}, "merges": []}})");
  if (!tok) {
    std::cerr << tok.error().message() << "\n";
    return 1;
  }
  m::ClipLocalAdapter adapter(std::move(*encoder), std::move(*tok), 0);

  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(argv[2])) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::vector<std::uint8_t>> files;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const m::ImageEncoderAdapter& images = adapter;
  if (!images.encode_batch(readers({files.front()}))) return 1;  // warm-up

  auto start = std::chrono::steady_clock::now();
  auto out = images.encode_batch(readers(files));
  const double total = since(start);
  if (!out) {
    std::cerr << out.error().message() << "\n";
    return 1;
  }
  start = std::chrono::steady_clock::now();
  if (!m::image::preprocess_batch(readers(files))) return 1;
  const double preprocessing = since(start);
  std::printf("%zu %.6f %.6f\n", out->size(), total, preprocessing);
}
