// The fixture hub as a process for SQL, TAP and benchmark runs: serves the tree given as the first
// argument, prints its port on the first line of standard output, writes one line per request
// ("{method} {file} {range}") to standard error, and stops when standard input closes.
#include "test/peers/fixture_hub.hpp"

#include <cstdio>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " TREE\n";
    return 2;
  }
  ovra::testing::FixtureHub hub(argv[1]);
  std::cout << hub.port() << std::endl;
  std::size_t shown = 0;
  std::jthread logger([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto log = hub.requests();
      for (; shown < log.size(); ++shown)
        std::cerr << log[shown].method << ' ' << log[shown].file << ' ' << log[shown].range << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  while (std::getchar() != EOF) {
  }
  return 0;
}
