/*
 * Converts between bytes and padded Base64 through OpenSSL's block functions, checking the text
 * beforehand when decoding and trimming the output to its real length both ways.
 */
#include "storage/object_store/base64.hpp"

#include <openssl/evp.h>

#include <cctype>

namespace ovra::storage {

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool alphabet = std::isalnum(c) || c == '+' || c == '/';
    // Only the last two places may hold "=", and the first of them needs the second: "TQ=="
    // passes, "TQ=a" does not.
    const bool padding = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" reports 3, less 2 leaves 1.
  out.resize(static_cast<std::size_t>(written) - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // One byte more than the text for the NUL EVP_EncodeBlock appends: 4 input bytes give 8 + 1.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace ovra::storage
