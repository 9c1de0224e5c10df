// SHA-256 and HMAC-SHA-256 from the extension's crypto provider, and bytes as hex.
#pragma once
#include "ovra/cpp_only.hpp"

#include <string>
#include <string_view>

namespace ovra::runtime::crypto_lib {

// The raw 32 bytes of SHA-256, and their lower-case hex. Both throw std::runtime_error when the
// provider has no SHA-256 (install_provider never ran).
std::string sha256_digest(std::string_view data);
std::string sha256_hex(std::string_view data);
// The raw HMAC-SHA-256 of `data` under `key`; throws as sha256_digest does.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Bytes as lower-case hex.
std::string lower_hex(std::string_view bytes);

}  // namespace ovra::runtime::crypto_lib
