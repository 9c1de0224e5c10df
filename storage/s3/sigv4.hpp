// AWS Signature Version 4 for S3 requests: the canonical request, the string to sign and the
// Authorization header, with the day's signing key kept per secret, day and region.
#pragma once

#include "storage/http/request_url.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::storage::s3 {

struct Credentials {
  std::string key_id;
  std::string secret;
  std::optional<std::string> token;
};

inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

struct SignInput {
  std::string method;
  std::string host;           // as sent in the Host header (with a port other than the scheme's)
  std::string encoded_path;   // the request path, already encoded as it is sent
  Fields query;               // names and values as they are, not encoded
  Fields headers;             // further headers to sign (besides host and the x-amz- ones added here)
  std::string payload_hash;   // the body's SHA-256 in lower-case hex, or UNSIGNED_PAYLOAD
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

}  // namespace ovra::storage::s3
