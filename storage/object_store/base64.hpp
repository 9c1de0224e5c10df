// Base64 as the cloud services write keys, digests and signatures (RFC 4648 alphabet, "=" padding,
// no line breaks).
#pragma once

#include "ovra/cpp_only.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ovra::storage {

std::string base64_encode(std::string_view bytes);

// The decoded bytes of strictly formed, padded Base64; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ovra::storage
