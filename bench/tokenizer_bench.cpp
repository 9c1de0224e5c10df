// Tokens per second of our tokenizer on one thread: argv[1] a tokenizer.json, argv[2] a JSON array of
// texts, argv[3] the rounds. Prints "tokens seconds".
#include "model/tokenizer/tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto tok = ovra::model::tokenizer::Tokenizer::from_file(argv[1]);
  if (!tok) {
    std::cerr << tok.error().message() << "\n";
    return 1;
  }
  std::ifstream in(argv[2]);
  auto texts = nlohmann::json::parse(in).get<std::vector<std::string>>();
  std::vector<std::string_view> views(texts.begin(), texts.end());
  int rounds = std::atoi(argv[3]);
  std::size_t tokens = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    auto out = tok->encode_batch_here(views);
    if (!out) {
      std::cerr << out.error().message() << "\n";
      return 1;
    }
    // Real tokens only: padding is not work done.
    for (auto& e : *out)
      for (auto m : e.attention_mask) tokens += m;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.6f\n", tokens, seconds);
}
