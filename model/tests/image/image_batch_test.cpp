// The image entry of the vision encoders: a batch stacks its images in order, and the first image
// that cannot be read or decoded fails the whole batch with its own error kind.
#include "model/image/batch.hpp"

#include "common/sandbox/sandbox.hpp"
#include "runtime/tests/support/host_hooks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace ovra::model;

namespace {

// Reads `good` bytes of an image, then fails as a broken connection would.
class FailingReader final : public SeekableBufferedReader {
 public:
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t>) override { return fail(); }
  std::expected<std::span<const std::uint8_t>, IoError> fill_buf() override {
    // The first call hands out 100 bytes, so the image starts like a real one, and each later call
    // fails. Only this error has the words "connection reset", so finding them in the batch's
    // error shows where it came from. The probe image must hold at least 100 bytes, as first(100)
    // requires.
    if (served_) return std::unexpected(IoError("connection reset while reading the image"));
    served_ = true;
    return probe_image_bytes().first(100);
  }
  // Does nothing, because served_ and not the amount consumed decides what fill_buf answers next.
  void consume(std::size_t) override {}
  std::expected<std::uint64_t, IoError> seek(SeekOrigin, std::int64_t) override { return fail(); }
  std::expected<std::uint64_t, IoError> stream_position() override { return fail(); }
  std::expected<std::uint64_t, IoError> stream_len() override { return fail(); }

 private:
  static std::unexpected<IoError> fail() { return std::unexpected(IoError("unreadable")); }
  bool served_ = false;
};

std::unique_ptr<SeekableBufferedReader> bytes_reader(std::string_view text) {
  return std::make_unique<MemoryReader>(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(ImageBatch, StacksImagesInOrder) {
  const auto probe = image::preprocess(probe_image_bytes());
  ASSERT_TRUE(probe) << probe.error().message();
  ImageInputs images;
  images.push_back(probe_image_reader());
  images.push_back(probe_image_reader());
  const auto stacked = image::preprocess_batch(std::move(images));
  ASSERT_TRUE(stacked) << stacked.error().message();
  ASSERT_EQ(stacked->size(), 2 * probe->size());
  EXPECT_TRUE(std::equal(probe->begin(), probe->end(), stacked->begin()));
  EXPECT_TRUE(std::equal(probe->begin(), probe->end(), stacked->begin() + static_cast<std::ptrdiff_t>(probe->size())));

  // A batch of no images succeeds with an empty tensor; it is not an error.
  const auto none = image::preprocess_batch({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ImageBatch, FirstFailureFailsTheBatch) {
  struct Case {
    const char* name;
    // A factory and not a reader: the table is const, so a unique_ptr stored in it could not be
    // moved into the batch.
    std::function<std::unique_ptr<SeekableBufferedReader>()> second;
    ModelError::Kind kind;
    std::string words;
  };
  const Case cases[] = {
      {"not an image", [] { return bytes_reader("%PDF-1.7 not an image"); }, ModelError::Kind::ImageError,
       "Failed to guess image format"},
      {"reader breaks", [] { return std::make_unique<FailingReader>(); }, ModelError::Kind::IoError,
       "connection reset"},
  };
  for (const auto& c : cases) {
    ImageInputs images;
    images.push_back(probe_image_reader());
    images.push_back(c.second());
    // A further bad image behind the first one. In the "reader breaks" row the checks want IoError
    // and "connection reset", so a batch that reported this image instead would not pass.
    images.push_back(bytes_reader("also not an image"));
    const auto out = image::preprocess_batch(std::move(images));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), c.kind) << c.name;
    EXPECT_NE(out.error().message().find(c.words), std::string::npos) << c.name << ": " << out.error().message();
  }
}

// A cancel is seen between images, not after the whole batch.
TEST(ImageBatch, CancelStopsBetweenImages) {
  ovra::testing::ScopedHostHooks hooks;
  int asked = 0;
  // Answers no to the first question and yes to the second. With three images queued, asked == 2
  // below shows that nothing more is asked after the yes.
  hooks.is_canceled = [&] { return ++asked > 1; };
  ImageInputs images;
  for (int i = 0; i < 3; ++i) images.push_back(probe_image_reader());
  const auto out = image::preprocess_batch(std::move(images));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "image decoding canceled");
  EXPECT_EQ(asked, 2);
}


// A farbfeld image of one colour: each image of a batch differs from the others.
std::string farbfeld(std::uint16_t red, std::uint32_t width, std::uint32_t height) {
  std::string out = "farbfeld";
  // Width then height, each as four bytes with the highest first: 40 becomes 00 00 00 28.
  for (std::uint32_t v : {width, height})
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xff));
  // Each pixel is four 16-bit channels, high byte first, so 8 bytes. A 40 by 30 image takes 8 + 8
  // + 9600 = 9616 bytes.
  for (std::uint32_t p = 0; p < width * height; ++p)
    for (std::uint16_t c : {red, std::uint16_t(65535 - red), std::uint16_t(30000), std::uint16_t(65535)}) {
      out.push_back(static_cast<char>(c >> 8));
      out.push_back(static_cast<char>(c & 0xff));
    }
  return out;
}

// The sandbox's side with images decoded side by side answers as with one thread: each image's
// tensor in order, then the first failure and nothing after it.
TEST(ImageBatch, ThreadsAnswerInOrderUpToTheFirstFailure) {
  std::vector<std::string> images;
  // Colour and width both change with i, so a tensor in the wrong place would not match. The
  // largest red, 10 * 6000 = 60000, still fits 16 bits.
  for (int i = 0; i < 11; ++i) images.push_back(farbfeld(static_cast<std::uint16_t>(i * 6000), 40 + i, 30));
  images[7] = "not an image";
  std::string input;
  for (const auto& image : images) ovra::sandbox::put_bytes(input, image);
  // One thread is the plain case; 3 and 4 do not divide the 11 images evenly, and 16 is more
  // threads than images.
  for (const char* threads : {"1", "3", "4", "16"}) {
    std::string wire;
    const int rc = image::preprocess_job({"224", threads}, input, [&](std::string_view frame) {
      wire.append(frame);
      return true;
    });
    // The job returns 0 although image 7 fails: the failure travels as a frame in the output.
    ASSERT_EQ(rc, 0) << threads;
    const auto frames = ovra::sandbox::decode_frames(wire);
    ASSERT_TRUE(frames) << threads;
    // Seven tensors for images 0 to 6 and one error for image 7. Images 8 to 10 are good but must
    // leave no frame.
    ASSERT_EQ(frames->size(), 8u) << threads;
    for (std::size_t i = 0; i < 7; ++i) {
      const auto want = image::preprocess(std::span(reinterpret_cast<const std::uint8_t*>(images[i].data()), images[i].size()));
      ASSERT_TRUE(want) << want.error().message();
      ASSERT_EQ((*frames)[i].tag, 'T') << threads << " image " << i;
      // Checked before memcmp, which reads this many bytes from both sides.
      ASSERT_EQ((*frames)[i].bytes.size(), want->size() * sizeof(float));
      EXPECT_EQ(std::memcmp((*frames)[i].bytes.data(), want->data(), (*frames)[i].bytes.size()), 0)
          << threads << " image " << i;
    }
    EXPECT_EQ((*frames)[7].tag, ovra::sandbox::tag_error) << threads;
  }
}

}  // namespace
