// Shared Key authorisation of Blob requests: the string to sign (the standard headers, the x-ms-
// headers, the account's canonical resource) and its HMAC-SHA256 under the account key.
#pragma once

#include "storage/http/request_url.hpp"
#include "common/text/base64.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::storage::azure {

struct SignRequest {
  std::string method;
  std::string account;
  std::string encoded_path;  // the request path as sent ("/container/blob", path-style with the account first)
  Fields query;              // names and values as they are, not encoded
  Fields headers;            // every header the request sends
};

std::string string_to_sign(const SignRequest& request);
// "SharedKey {account}:{signature}"; `key` is the account key as given (Base64).
std::optional<std::string> shared_key_authorization(const SignRequest& request, std::string_view key);

using ovra::text::base64_decode;
using ovra::text::base64_encode;

// "Fri, 18 Dec 2026 04:05:06 GMT", written and read; a text of another form reads as the epoch.
std::string rfc1123(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point parse_rfc1123(const std::string& text);

}  // namespace ovra::storage::azure
