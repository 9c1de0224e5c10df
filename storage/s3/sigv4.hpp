// AWS Signature Version 4 for S3 requests: the canonical request, the string to sign and the
// Authorization header, with the day's signing key kept per secret, day and region.
#pragma once

#include "ovra/cpp_only.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::storage::s3 {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string key_id;
  std::string secret;
  std::optional<std::string> token;
};

// Lower-case hex of SHA-256 and raw HMAC-SHA-256, both from the extension's crypto provider.
std::string sha256_digest(std::string_view data);  // the raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// Bytes as lower-case hex.
std::string lower_hex(std::string_view bytes);

// RFC 3986 encoding as S3 wants it: unreserved characters kept, "/" kept only when asked.
std::string uri_encode(std::string_view text, bool keep_slash);

inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

struct SignInput {
  std::string method;
  std::string host;           // as sent in the Host header (with a port other than the scheme's)
  std::string encoded_path;   // the request path, already encoded as it is sent
  Fields query;               // names and values as they are, not encoded
  Fields headers;             // further headers to sign (besides host and the x-amz- ones added here)
  std::string payload_hash;   // sha256_hex of the body, or UNSIGNED_PAYLOAD
  std::chrono::system_clock::time_point time;
  std::string region;
};

// The signing key of one day and region; derived four HMACs deep, so kept while they stay the same.
class SigningKeyCache {
 public:
  std::string key(const std::string& secret, const std::string& day, const std::string& region);

 private:
  std::mutex mutex_;
  std::string secret_, day_, region_, key_;
};

// The headers to add to the request: x-amz-date, x-amz-content-sha256, x-amz-security-token (with a
// session token) and Authorization.
Fields sign(const SignInput& input, const Credentials& credentials, SigningKeyCache& cache);

// The canonical query text: each name and value encoded, sorted by name, then value.
std::string canonical_query(const Fields& query);

}  // namespace ovra::storage::s3
