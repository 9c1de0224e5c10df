// Base64: every byte value and every length of the last group round-trips; the decoder takes only
// the padded RFC 4648 form.
#include "common/text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ovra::text::base64_decode;
using ovra::text::base64_encode;

TEST(Base64, RoundTripsEveryByteAndTail) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (std::size_t n = 0; n <= all.size(); ++n) {
    // Takes the last n bytes, so the tails start at different values and n = 256 covers them all.
    const std::string bytes = all.substr(all.size() - n);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    // The empty string encodes to empty text, which the decoder refuses, so it has no round trip.
    if (n > 0) {
      EXPECT_EQ(base64_decode(text), bytes) << n;
    }
  }
  EXPECT_EQ(base64_encode("key"), "a2V5");
  EXPECT_EQ(base64_encode("keys"), "a2V5cw==");
  // The bits 111110 111111 1111 give the values 62, 63 and, padded with two zero bits, 60: both
  // non-alphanumeric symbols and one "=".
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF", 2)), "+/8=");
}

TEST(Base64, DecoderIsStrict) {
  // The refused inputs cover bad lengths, misplaced or excess padding, whitespace, the URL-safe
  // "-" and "_", and a NUL, whose string needs its explicit length.
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"a2V5", "key"},      {"a2V5cw==", "keys"}, {"a2V5c3M=", "keyss"}, {"+/8=", std::string("\xFB\xFF", 2)},
      {"", std::nullopt},   {"a2V", std::nullopt}, {"a2=5", std::nullopt}, {"a2V5\n", std::nullopt},
      {"a2V5cw=a", std::nullopt}, {"a2V5c===", std::nullopt}, {"a-V5", std::nullopt}, {"a_V5", std::nullopt},
      {"====", std::nullopt}, {"a2V5 ", std::nullopt}, {std::string("a2\0V", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.want) << c.in;
}

}  // namespace
