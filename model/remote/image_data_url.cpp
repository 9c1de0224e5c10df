// Image format recognition on a reader, base64 through OpenSSL, data URLs.
#include "model/remote/image_data_url.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

namespace ovra::model::remote {

namespace {

// Enough leading bytes for every signature the guess knows (TGA's header is the longest, 18).
constexpr std::size_t leading_bytes = 32;
// EVP_EncodeBlock takes an int length: whole groups of three bytes at a time keep the pieces
// joinable without padding in between.
constexpr std::size_t piece = std::size_t{3} << 20;

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written), bytes.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

ModelResult<std::optional<image::ImageFormat>> recognise_format(SeekableBufferedReader& reader) {
  auto start = reader.stream_position();
  if (!start) return std::unexpected(ModelError(std::move(start.error())));
  std::array<std::uint8_t, leading_bytes> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = reader.read(std::span(head).subspan(got));
    if (!n) return std::unexpected(ModelError(std::move(n.error())));
    if (*n == 0) break;
    got += *n;
  }
  if (auto back = reader.seek(SeekOrigin::Start, static_cast<std::int64_t>(*start)); !back)
    return std::unexpected(ModelError(std::move(back.error())));
  return image::guess_format(std::span(head).first(got));
}

ModelResult<std::string> data_url(SeekableBufferedReader& reader, std::string_view mime) {
  std::vector<std::uint8_t> bytes;
  if (auto read = reader.read_to_end(bytes); !read)
    return std::unexpected(ModelError(std::move(read.error())));
  std::string url = "data:";
  url += mime;
  url += ";base64,";
  url += base64_encode(bytes);
  return url;
}

}  // namespace ovra::model::remote
