// The extension's own cryptography provider: OpenSSL's FIPS provider in a private library context.
// The server process uses the same OpenSSL for md5(), SCRAM and its own TLS, so the process-wide
// default context is left alone; the extension's digests and TLS take this context instead.
#pragma once
#include "ovra/cpp_only.hpp"

#include <expected>
#include <string>

struct ossl_lib_ctx_st;

namespace ovra::runtime::crypto_lib {

// Loads the FIPS provider (and the base provider, for encoders) into a new private library context
// configured from `fips_module_config` (the `fipsmodule.cnf` that `openssl fipsinstall` wrote),
// runs its self-test and keeps the context for the life of the process. A second install fails
// with "an existing crypto provider is already installed".
std::expected<void, std::string> install_provider(const std::string& fips_module_config);

// The installed context, or null before install_provider succeeded.
ossl_lib_ctx_st* lib_ctx() noexcept;

}  // namespace ovra::runtime::crypto_lib
