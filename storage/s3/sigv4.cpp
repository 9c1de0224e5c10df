#include "storage/s3/sigv4.hpp"

#include "runtime/crypto/fips_context.hpp"
#include "common/text/unicode.hpp"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <format>
#include <memory>
#include <stdexcept>

namespace ovra::storage::s3 {

namespace {

// Header values are signed trimmed, with runs of spaces inside made one.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::pair<std::string, std::string> stamps(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char full[32], day[16];
  std::strftime(full, sizeof full, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  return {full, day};
}

}  // namespace

std::string sha256_digest(std::string_view data) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(runtime::crypto_lib::lib_ctx(), "SHA2-256", nullptr), &EVP_MD_free);
  if (!md) throw std::runtime_error("SHA-256 is not available");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md.get(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return lower_hex(sha256_digest(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(runtime::crypto_lib::lib_ctx(), "HMAC", nullptr), &EVP_MAC_free);
  if (!mac) throw std::runtime_error("HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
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

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string canonical_query(const Fields& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + '=' + value;
  }
  return out;
}

std::string SigningKeyCache::key(const std::string& secret, const std::string& day, const std::string& region) {
  std::lock_guard lock(mutex_);
  if (key_.empty() || secret != secret_ || day != day_ || region != region_) {
    std::string k = hmac_sha256("AWS4" + secret, day);
    k = hmac_sha256(k, region);
    k = hmac_sha256(k, "s3");
    key_ = hmac_sha256(k, "aws4_request");
    secret_ = secret;
    day_ = day;
    region_ = region;
  }
  return key_;
}

Fields sign(const SignInput& input, const Credentials& credentials, SigningKeyCache& cache) {
  auto [full, day] = stamps(input.time);
  Fields added = {{"x-amz-date", full}, {"x-amz-content-sha256", input.payload_hash}};
  if (credentials.token) added.emplace_back("x-amz-security-token", *credentials.token);

  std::vector<std::pair<std::string, std::string>> signed_fields = {{"host", input.host}};
  for (const auto& [name, value] : input.headers) signed_fields.emplace_back(text::ascii_lower(name), canonical_value(value));
  for (const auto& [name, value] : added) signed_fields.emplace_back(name, value);
  std::sort(signed_fields.begin(), signed_fields.end());

  std::string canonical_headers, signed_names;
  for (const auto& [name, value] : signed_fields) {
    canonical_headers += name + ':' + value + '\n';
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
  }
  const std::string request = input.method + '\n' + input.encoded_path + '\n' + canonical_query(input.query) + '\n' +
                              canonical_headers + '\n' + signed_names + '\n' + input.payload_hash;
  const std::string scope = day + '/' + input.region + "/s3/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + full + '\n' + scope + '\n' + sha256_hex(request);
  const std::string signature_bytes = hmac_sha256(cache.key(credentials.secret, day, input.region), to_sign);
  const std::string signature = lower_hex(signature_bytes);
  added.emplace_back("Authorization", std::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                  credentials.key_id, scope, signed_names, signature));
  return added;
}

}  // namespace ovra::storage::s3
