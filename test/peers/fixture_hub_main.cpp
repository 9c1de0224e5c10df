// The fixture hub as a process for SQL, TAP and benchmark runs:
//   ovra_fixture_hub_server TREE [--first OVERLAY] [--log FILE]
// serves TREE; each file of OVERLAY (laid out as TREE) is served once, in place of TREE's, before
// it. Prints its port on the first line of standard output, appends one line per request to FILE,
// and stops when standard input closes.
#include "test/peers/fixture_hub.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::filesystem::path tree, overlay, log;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--first" && i + 1 < argc)
      overlay = argv[++i];
    else if (arg == "--log" && i + 1 < argc)
      log = argv[++i];
    else if (tree.empty())
      tree = arg;
    else
      tree.clear(), i = argc;
  }
  if (tree.empty()) {
    std::cerr << "usage: " << argv[0] << " TREE [--first OVERLAY] [--log FILE]\n";
    return 2;
  }
  ovra::testing::FixtureHub hub(tree, log);
  if (!overlay.empty())
    for (const auto& entry : std::filesystem::recursive_directory_iterator(overlay)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      hub.serve_first(std::filesystem::relative(entry.path(), overlay).string(), std::move(s).str());
    }
  std::cout << hub.port() << std::endl;
  while (std::getchar() != EOF) {
  }
  return 0;
}
