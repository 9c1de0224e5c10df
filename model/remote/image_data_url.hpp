// Images as the NIM services take them: the format recognised from the leading bytes, and the
// whole image as a base64 data URL.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model/image/image.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra::model::remote {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The format whose signature the image starts with, or none; the reader is moved back to where it
// was, so that the bytes read here are read again. A read or seek failure is an IoError.
ModelResult<std::optional<image::ImageFormat>> recognise_format(SeekableBufferedReader& reader);

// "data:{mime};base64,{bytes}" of everything from the reader's position to its end.
ModelResult<std::string> data_url(SeekableBufferedReader& reader, std::string_view mime);

}  // namespace ovra::model::remote
