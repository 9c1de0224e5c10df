/*
 * Computes the headers that authenticate an S3 request. sign() takes its two time stamps from a
 * single instant, lists the headers to be signed, hashes the canonical request and signs the
 * result with a key from SigningKeyCache. The service repeats the same computation on what it
 * receives, so input that differs from the request as sent makes the signature fail. The cache has
 * its own lock, so threads may share one.
 */
#include "storage/s3/sigv4.hpp"

#include "runtime/crypto/digest.hpp"
#include "common/text/unicode.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <format>
#include <memory>
#include <stdexcept>

namespace ovra::storage::s3 {

namespace {

using runtime::crypto_lib::hmac_sha256;
using runtime::crypto_lib::lower_hex;
using runtime::crypto_lib::sha256_hex;

// Header values are signed trimmed, with runs of spaces inside made one.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written once another character follows. Leading blanks
      // are not remembered and trailing ones are never written: "  a \t b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Gives the UTC time in the two forms signing needs, such as 20240102T030405Z and 20240102. Both
// come from one instant, so the day in the scope cannot differ from the one in x-amz-date.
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

// Keeps a single key, so calls that alternate between two regions derive it each time. The result
// is a copy made under the lock.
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
  // The names must already be lower case here, as the signature is defined over the sorted
  // lower-case names.
  std::sort(signed_fields.begin(), signed_fields.end());

  std::string canonical_headers, signed_names;
  for (const auto& [name, value] : signed_fields) {
    canonical_headers += name + ':' + value + '\n';
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
  }
  // canonical_headers already ends in a line break, so the one added after it makes the empty line
  // the format requires.
  const std::string request = input.method + '\n' + input.encoded_path + '\n' + canonical_query(input.query) + '\n' +
                              canonical_headers + '\n' + signed_names + '\n' + input.payload_hash;
  const std::string scope = day + '/' + input.region + "/s3/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + full + '\n' + scope + '\n' + sha256_hex(request);
  const std::string signature_bytes = hmac_sha256(cache.key(credentials.secret, day, input.region), to_sign);
  const std::string signature = lower_hex(signature_bytes);
  // Added last, since the signature cannot cover the header that carries it.
  added.emplace_back("Authorization", std::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                  credentials.key_id, scope, signed_names, signature));
  return added;
}

}  // namespace ovra::storage::s3
