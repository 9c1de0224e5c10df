// The FIPS provider in a private OpenSSL library context.
#include "runtime/crypto/fips_context.hpp"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace ovra::runtime::crypto_lib {

namespace {

// Held for the whole of install_provider, so two concurrent installs cannot both find INSTALLED
// null. Readers do not take it.
std::mutex install_mutex;
// Goes from null to a context at most once and is never reset or freed, so a pointer obtained from
// lib_ctx() stays valid for the life of the process.
std::atomic<OSSL_LIB_CTX*> INSTALLED{nullptr};

// The error queue's oldest entry, or `fallback`; the queue is emptied either way.
std::string openssl_error(const std::string& fallback) {
  // Takes the oldest entry, usually the root cause; the rest are cleared so that they cannot be
  // reported by a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fallback + ": " + buf;
}

// The providers' configuration: the FIPS provider with the module's own section, the base provider
// for encoders and decoders, and only FIPS-approved algorithms by default.
constexpr const char* PROVIDER_CONFIG = R"(openssl_conf = ovra_init
[ovra_init]
providers = ovra_providers
alg_section = ovra_algorithms
[ovra_providers]
fips = fips_sect
base = ovra_base
[ovra_base]
activate = 1
[ovra_algorithms]
default_properties = fips=yes
)";

}  // namespace

std::expected<void, std::string> install_provider(const std::string& fips_module_config) {
  std::lock_guard lock(install_mutex);
  if (INSTALLED.load()) return std::unexpected("an existing crypto provider is already installed");

  std::ifstream in(fips_module_config);
  if (!in) return std::unexpected("cannot read the FIPS module configuration " + fips_module_config);
  std::ostringstream text;
  // The module's file is appended to the built-in text, so the `fips_sect` section that
  // PROVIDER_CONFIG refers to is expected to come from that file.
  text << PROVIDER_CONFIG << in.rdbuf();
  std::string config = text.str();

  // Owns the context until the release at the end, so each early return frees it and leaves
  // INSTALLED null; a failed install can be tried again.
  std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> ctx(OSSL_LIB_CTX_new(), &OSSL_LIB_CTX_free);
  if (!ctx) return std::unexpected(openssl_error("cannot create a library context"));
  {
    std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new_ex(ctx.get(), nullptr), &NCONF_free);
    // The BIO reads `config` in place without copying it, so the string has to outlive the BIO.
    // The enclosing block ends both the BIO and the parsed configuration once the modules are
    // loaded.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(config.data(), static_cast<int>(config.size())), &BIO_free);
    long error_line = -1;
    if (!conf || !bio || NCONF_load_bio(conf.get(), bio.get(), &error_line) <= 0)
      return std::unexpected(openssl_error("cannot parse " + fips_module_config));
    if (CONF_modules_load(conf.get(), nullptr, 0) <= 0)
      return std::unexpected(openssl_error("cannot load the FIPS provider"));
  }
  if (!OSSL_PROVIDER_available(ctx.get(), "fips"))
    return std::unexpected(openssl_error("the FIPS provider is not available"));
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(ctx.get(), "fips");  // one more reference to the loaded one
  if (!fips) return std::unexpected(openssl_error("cannot load the FIPS provider"));
  bool tested = OSSL_PROVIDER_self_test(fips) == 1;
  // Gives back only the extra reference taken above, before the result is examined, so both
  // outcomes release it.
  OSSL_PROVIDER_unload(fips);
  if (!tested) return std::unexpected(openssl_error("the FIPS provider failed its self-test"));
  // A trial fetch under the configured default properties: a provider that cannot supply SHA-256
  // fails the install here instead of failing the first digest.
  EVP_MD* sha256 = EVP_MD_fetch(ctx.get(), "SHA2-256", nullptr);
  if (!sha256) return std::unexpected(openssl_error("the FIPS provider offers no SHA-256"));
  EVP_MD_free(sha256);

  // Published last, when the context is configured and tested, so lib_ctx() never exposes a
  // half-built one. Ownership passes to INSTALLED.
  INSTALLED.store(ctx.release());
  return {};
}

OSSL_LIB_CTX* lib_ctx() noexcept { return INSTALLED.load(); }

}  // namespace ovra::runtime::crypto_lib
