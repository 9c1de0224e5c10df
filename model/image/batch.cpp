// The image entry of the vision encoders: a batch's readers read here, their bytes decoded and
// preprocessed in the sandbox process, the tensors stacked.
#include "model/image/batch.hpp"

#include "common/sandbox/sandbox.hpp"
#include "runtime/host/hooks.hpp"

#include <charconv>
#include <cstring>

namespace ovra::model::image {

ModelResult<std::vector<float>> preprocess_batch(ImageInputs images, std::uint32_t size) {
  const std::size_t one = 3ull * size * size;
  std::vector<float> stacked;
  if (images.empty()) return stacked;
  sandbox::Request request;
  request.job = "image";
  request.args = {std::to_string(size)};
  // libvips decodes a large image into a file of its own by default; the sandbox writes no file, so
  // it decodes into memory, which its address-space limit bounds.
  request.environment = {"VIPS_DISC_THRESHOLD=1024g"};
  std::vector<std::uint8_t> bytes;
  for (auto& reader : images) {
    // A cancelled statement stops between images rather than after the whole batch.
    if (ovra::runtime::host::cancel::is_canceled()) return std::unexpected(ModelError(ImageError{"image decoding canceled", nullptr}));
    bytes.clear();
    if (auto read = reader->read_to_end(bytes); !read) return std::unexpected(ModelError(std::move(read.error())));
    reader.reset();  // the reader is consumed; its buffer is not kept while the next one is read
    sandbox::put_bytes(request.input, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  auto answer = sandbox::run(request, [] { return ovra::runtime::host::cancel::is_canceled(); });
  if (!answer) {
    if (answer.error().kind == sandbox::Failure::Kind::Canceled)
      return std::unexpected(ModelError(ImageError{"image decoding canceled", nullptr}));
    return std::unexpected(
        ModelError(ImageError{"the image could not be decoded: " + answer.error().describe("decoder"), nullptr}));
  }
  stacked.reserve(images.size() * one);
  for (const auto& frame : answer->frames) {
    if (frame.tag == sandbox::tag_error) return std::unexpected(ModelError(ImageError{frame.bytes, nullptr}));
    if (frame.tag != 'T' || frame.bytes.size() != one * sizeof(float))
      return std::unexpected(ModelError(ImageError{"the image could not be decoded: the decoder gave an answer that could not be read", nullptr}));
    const std::size_t at = stacked.size();
    stacked.resize(at + one);
    std::memcpy(stacked.data() + at, frame.bytes.data(), frame.bytes.size());
  }
  if (stacked.size() != images.size() * one)
    return std::unexpected(ModelError(ImageError{"the image could not be decoded: the decoder gave an answer that could not be read", nullptr}));
  return stacked;
}

int preprocess_job(const std::vector<std::string>& args, std::string_view input,
                   const std::function<bool(std::string_view)>& write) {
  std::uint32_t size = 0;
  if (args.size() != 1 || std::from_chars(args[0].data(), args[0].data() + args[0].size(), size).ec != std::errc() ||
      size == 0 || size > 4096)
    return 64;
  sandbox::FieldReader r(input);
  while (!r.empty()) {
    auto image = r.bytes();
    if (!image) return 64;
    auto tensor = preprocess(std::span(reinterpret_cast<const std::uint8_t*>(image->data()), image->size()), size);
    if (!tensor) return write(sandbox::encode_frame(sandbox::tag_error, tensor.error().text)) ? 0 : 71;
    if (!write(sandbox::encode_frame(
            'T', std::string_view(reinterpret_cast<const char*>(tensor->data()), tensor->size() * sizeof(float)))))
      return 71;
  }
  return 0;
}

}  // namespace ovra::model::image
