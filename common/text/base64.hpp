// Base64 in the RFC 4648 alphabet with "=" padding and no line breaks, as cloud services write keys,
// digests and signatures and as native tools take bytes.
#pragma once

#include "ovra/cpp_only.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ovra::text {

std::string base64_encode(std::string_view bytes);

// The decoded bytes of strictly formed, padded Base64; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ovra::text
