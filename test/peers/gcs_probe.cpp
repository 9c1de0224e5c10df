// Drives the Google Cloud Storage store for test/peers/gcs_vs_node.py: one JSON request a line on
// standard input (the bucket, the location's options, the operation), one JSON answer a line on
// standard output.
#include "storage/gcs/store.hpp"
#include "store_probe.hpp"

#include <iostream>
#include <string>

using nlohmann::json;
namespace gcs = ovra::storage::gcs;

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json in = json::parse(line);
    auto store = gcs::build_google_from_opts("gs://" + in["bucket"].get<std::string>(), in["options"].get<gcs::Options>(),
                                             [](std::string_view) { return true; }, nullptr);
    json out = store ? ovra::probe::store_op(**store, in) : json{{"error", store.error().to_string()}};
    std::cout << out.dump() << std::endl;
  }
}
