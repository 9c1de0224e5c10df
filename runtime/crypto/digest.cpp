/*
 * Computes SHA-256 digests and HMAC-SHA-256 tags through OpenSSL's EVP interface and renders bytes
 * as hex. The digest and the MAC each fetch their algorithm anew per call from the context
 * lib_ctx() returns, so install_provider has to have succeeded before either is used. The hex
 * digest is the raw digest passed through lower_hex. OpenSSL failures surface as
 * std::runtime_error, and the fetched objects are freed on those paths too.
 */
#include "runtime/crypto/digest.hpp"

#include "runtime/crypto/fips_context.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace ovra::runtime::crypto_lib {

std::string sha256_digest(std::string_view data) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(lib_ctx(), "SHA2-256", nullptr), &EVP_MD_free);
  if (!md) throw std::runtime_error("SHA-256 is not available");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md.get(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  // The digest is binary and may contain zero bytes, so the string is built from an explicit
  // length.
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps `c >> 4` within 0..15; a negative char would index before
  // the table. 0xAF gives digits[10] and digits[15], "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return lower_hex(sha256_digest(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(lib_ctx(), "HMAC", nullptr), &EVP_MAC_free);
  if (!mac) throw std::runtime_error("HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  // A writable array, because the OSSL_PARAM constructor takes a non-const char*; the length 0
  // passed below makes it measure the string itself.
  char digest[] = "SHA2-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &size, sizeof out) != 1)
    throw std::runtime_error("HMAC-SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace ovra::runtime::crypto_lib
