// Times ChunkTextImpl::chunk on one file, single-threaded: desired 1000, overlap 100, by the unit
// given. Prints the best of three runs in seconds, timing only the splitting.
#include "chunk/chunker.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ovra_chunk_text_bench FILE chars|words\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const auto strategy = std::string(argv[2]) == "words" ? ovra::SplitStrategy::ByWords : ovra::SplitStrategy::ByChars;
  auto config = ovra::ChunkTextConfig::new_with_strategy(1000, std::nullopt, 100, strategy);
  auto chunker = ovra::ChunkTextImpl::create(*config);
  double best = 1e9;
  std::size_t chunks = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    chunks = chunker->chunk(text).size();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::cout << best << ' ' << chunks << '\n';
}
