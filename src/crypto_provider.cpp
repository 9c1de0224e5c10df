// Installation of the extension's cryptography provider at load.
#include "crypto_provider.hpp"

#include "runtime/crypto/fips_context.hpp"

#include "pg/guard.hpp"

namespace ovra::runtime::crypto_lib {

std::string fips_module_config_path() {
  char share[MAXPGPATH];
  get_share_path(my_exec_path, share);
  return std::string(share) + "/extension/ovra_fipsmodule.cnf";
}

std::expected<void, std::string> install_provider() { return install_provider(fips_module_config_path()); }

}  // namespace ovra::runtime::crypto_lib
