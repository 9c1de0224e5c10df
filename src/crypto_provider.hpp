// Installation of the extension's cryptography provider at load.
#pragma once

#include <expected>
#include <string>

namespace ovra::runtime::crypto_lib {

// The FIPS module configuration that the install step wrote with `openssl fipsinstall`.
std::string fips_module_config_path();

// Installs the FIPS provider in the extension's private OpenSSL context; an error text on failure.
std::expected<void, std::string> install_provider();

}  // namespace ovra::runtime::crypto_lib
