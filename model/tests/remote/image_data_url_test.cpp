// Base64 and the format recognised on a reader: standard vectors, a text longer than one piece of
// the encoder, and a reader left where it started.
#include "model/remote/image_data_url.hpp"
#include "model/tests/support/image_readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ovra::model;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ImageDataUrl, Base64) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : vectors) EXPECT_EQ(remote::base64_encode(bytes_of(in)), out) << in;
  // Past one piece of the encoder: the pieces join without padding between them.
  std::string abc;
  for (std::size_t i = 0; i < (std::size_t{3} << 20) / 3 + 5; ++i) abc += "abc";
  std::string want;
  for (std::size_t i = 0; i < (std::size_t{3} << 20) / 3 + 5; ++i) want += "YWJj";
  EXPECT_TRUE(remote::base64_encode(bytes_of(abc + "a")) == want + "YQ==");
}

TEST(ImageDataUrl, RecognisedFromTheReadersPosition) {
  auto reader = ovra::testing::reader_of("xx\x89PNG\r\n\x1a\n rest of the file");
  std::uint8_t skip[2];
  ASSERT_TRUE(reader->read_exact(skip));
  auto format = remote::recognise_format(*reader);
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, image::ImageFormat::Png);
  EXPECT_EQ(remote::data_url(*reader, "image/png").value(),
            "data:image/png;base64," + remote::base64_encode(bytes_of("\x89PNG\r\n\x1a\n rest of the file")));
  for (std::string_view bytes :
       {std::string_view("hello, world"), std::string_view(""), std::string_view("\x89PN")}) {
    auto none = remote::recognise_format(*ovra::testing::reader_of(bytes));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << bytes;
  }
  bool touched = false;
  ovra::testing::FailingReader failing(&touched);
  auto failed = remote::recognise_format(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ModelError::Kind::IoError);
}

}  // namespace
