// The direct side of bench/sql_encode_batch.sh: the embeddings adapter's encode_batch on the same
// texts, service and options as the SQL side; one warm-up call, then the median of the timed calls
// in milliseconds.
//   ovra_sql_encode_batch_direct URL TEXTS ROUNDS
#include "model/adapter/openai/embeddings.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL TEXTS ROUNDS\n", argv[0]);
    return 2;
  }
  using namespace ovra;
  int total = std::atoi(argv[2]);
  int rounds = std::atoi(argv[3]);
  std::vector<std::string> texts;
  for (int i = 1; i <= total; ++i) texts.push_back(std::format("text {}", i));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto options = json::Value{{"url", std::string(argv[1])}, {"model", "bench"}, {"max_batch_size", 100},
                             {"max_concurrent_requests", 4}};
  auto adapter = model::EmbeddingsAdapter::create(model::Model{"bench", "embeddings", options});
  if (!adapter) {
    std::fprintf(stderr, "adapter: %s\n", adapter.error().message().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int r = 0; r <= rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = (*adapter)->encode_batch(views);
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!out || out->size() != views.size()) {
      std::fprintf(stderr, "adapter: %s\n", out ? "wrong count" : out.error().message().c_str());
      return 1;
    }
    if (r > 0) ms.push_back(took);  // the first call opens the connections
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f\n", ms[ms.size() / 2]);
  return 0;
}
