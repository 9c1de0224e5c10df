// Fetches one hub file into a cache, as a server process would: the two-process download test runs
// two of these at once. Arguments: FIPS module configuration, cache directory, repository id,
// revision, file name (an empty configuration: no crypto provider); the endpoint comes from
// HF_ENDPOINT. Prints the local path.
#include "runtime/crypto/fips_context.hpp"
#include "model/hub/cache.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FIPS_CONFIG CACHE REPO_ID REVISION FILE\n", argv[0]);
    return 2;
  }
  // An empty configuration runs without the crypto provider.
  if (*argv[1]) {
    if (auto installed = ovra::runtime::crypto_lib::install_provider(argv[1]); !installed) {
      std::fprintf(stderr, "%s\n", installed.error().c_str());
      return 2;
    }
  }
  auto api = ovra::model::hub::get_api(argv[2]);
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().message().c_str());
    return 1;
  }
  auto path = api->repo({argv[3], argv[4]}).get(argv[5]);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  return 0;
}
