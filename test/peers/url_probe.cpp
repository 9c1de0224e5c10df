// Reads lines "URL<TAB>PATH" and prints, a line each, the storage join of the two (or "error: "
// and the message), for the comparison with a URL Standard implementation.
#include "storage/url/url.hpp"

#include <iostream>
#include <string>

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto tab = line.find('\t');
    auto url = ovra::storage::Url::parse(line.substr(0, tab));
    if (!url) {
      std::cout << "error: parse\n";
      continue;
    }
    auto joined = ovra::storage::join_storage_url(*url, line.substr(tab + 1));
    std::cout << (joined ? *joined : "error: cannot be a base") << "\n";
  }
}
