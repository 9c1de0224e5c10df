// The S3 store against an S3 service on loopback: `count` objects of `size` bytes put one after
// another, then got back with `in_flight` gets at a time; prints the two rates in MiB/s.
// Arguments: endpoint bucket count size in_flight.
#include "storage/s3/store.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace s3 = ovra::storage::s3;

// Builds one store from the arguments and shares it between a sequential put loop and a group of
// get threads. The puts must finish first, since the threads read back the same keys, from lib/o0
// up to count - 1. A wrong argument count exits with 2, a failed store setup, put or get with 1,
// and then no rates are printed.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s endpoint bucket count size in_flight\n", argv[0]);
    return 2;
  }
  const std::size_t count = std::stoul(argv[3]), size = std::stoul(argv[4]), in_flight = std::stoul(argv[5]);
  s3::S3Config config;
  config.endpoint = argv[1];
  config.bucket = argv[2];
  config.http.allow_http = true;
  config.credentials = s3::Credentials{"bench", "bench", std::nullopt};
  auto store = s3::build_s3_store(config);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    return 1;
  }
  const std::string body(size, 'b');
  auto path = [](std::size_t i) { return ovra::storage::Path::parse("lib/o" + std::to_string(i)).value(); };
  using clock = std::chrono::steady_clock;
  const double mib = static_cast<double>(count * size) / (1 << 20);

  auto start = clock::now();
  for (std::size_t i = 0; i < count; ++i)
    if (auto put = (*store)->put(path(i), body); !put) {
      std::fprintf(stderr, "put: %s\n", put.error().to_string().c_str());
      return 1;
    }
  const double put_seconds = std::chrono::duration<double>(clock::now() - start).count();

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  start = clock::now();
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < in_flight; ++w)
    workers.emplace_back([&] {
      // Threads claim indexes from the shared counter, so each object is fetched once however the
      // threads are paced. With count 3 and two threads, the claims 3 and 4 end the loops.
      for (std::size_t i; (i = next++) < count;) {
        auto got = (*store)->get(path(i));
        // A body of the wrong length counts as a failure too; the flag is read after the joins.
        if (!got || got->size() != size) failed = true;
      }
    });
  for (auto& w : workers) w.join();
  const double get_seconds = std::chrono::duration<double>(clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a get failed\n");
    return 1;
  }
  std::printf("%.2f %.2f\n", mib / put_seconds, mib / get_seconds);
}
