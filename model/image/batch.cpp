// The image entry of the vision encoders: a batch's readers read here, their bytes decoded and
// preprocessed in the sandbox process, the tensors stacked.
#include "model/image/batch.hpp"

#include "common/sandbox/sandbox.hpp"
#include "runtime/host/hooks.hpp"

#include "runtime/threading/cpu_threads.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

namespace ovra::model::image {

ModelResult<std::vector<float>> preprocess_batch(ImageInputs images, std::uint32_t size) {
  const std::size_t one = 3ull * size * size;
  std::vector<float> stacked;
  if (images.empty()) return stacked;
  sandbox::Request request;
  request.job = "image";
  // The images are decoded side by side on as many threads as this process may use.
  request.args = {std::to_string(size), std::to_string(runtime::threading::get_effective_thread_limit())};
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
  std::size_t threads = 1;
  auto number = [](const std::string& text, auto& out) {
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
  };
  if (args.empty() || args.size() > 2 || !number(args[0], size) || size == 0 || size > 4096) return 64;
  if (args.size() == 2 && (!number(args[1], threads) || threads == 0)) return 64;
  threads = std::min<std::size_t>(threads, 64);
  std::vector<std::string_view> images;
  sandbox::FieldReader r(input);
  while (!r.empty()) {
    auto image = r.bytes();
    if (!image) return 64;
    images.push_back(*image);
  }
  auto tensor_of = [size](std::string_view image) {
    return preprocess(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()), size);
  };
  auto answer = [&](const std::expected<std::vector<float>, ImageError>& tensor) {
    if (!tensor) return write(sandbox::encode_frame(sandbox::tag_error, tensor.error().text)) ? 0 : 71;
    return write(sandbox::encode_frame(
               'T', std::string_view(reinterpret_cast<const char*>(tensor->data()), tensor->size() * sizeof(float))))
               ? -1
               : 71;
  };
  // A window of images at a time, one per thread, answered in order, so that memory stays that of
  // one window. From the first image of a window that fails, the rest is decoded again one by one,
  // as with one thread: a failure that decoding side by side caused (the memory limit, shared by
  // the window) is not the batch's answer.
  using Tensor = std::expected<std::vector<float>, ImageError>;
  std::vector<Tensor> window;
  for (std::size_t start = 0; start < images.size(); start += threads) {
    const std::size_t n = std::min(threads, images.size() - start);
    window.assign(n, Tensor(std::vector<float>{}));
    std::vector<char> thrown(n, 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        try {
          window[i] = tensor_of(images[start + i]);
        } catch (...) {
          thrown[i] = 1;
        }
      }
    };
    std::vector<std::thread> helpers;
    try {
      for (std::size_t t = 1; t < n; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to spare: the images left are decoded by this one.
    }
    work();
    for (auto& h : helpers) h.join();
    std::size_t i = 0;
    for (; i < n && !thrown[i] && window[i]; ++i)
      if (int rc = answer(window[i]); rc >= 0) return rc;
    if (i == n) continue;
    window.clear();
    for (; i < n; ++i)
      if (int rc = answer(tensor_of(images[start + i])); rc >= 0) return rc;
  }
  return 0;
}

}  // namespace ovra::model::image
