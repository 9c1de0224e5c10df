// Image readers for the remote image adapters' tests: bytes in memory, and a reader that fails
// every read and says whether anyone touched it.
#pragma once

#include "model/capability/seekable_reader.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace ovra::testing {

inline std::unique_ptr<model::SeekableBufferedReader> reader_of(std::string_view bytes) {
  return std::make_unique<model::MemoryReader>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

class FailingReader final : public model::SeekableBufferedReader {
 public:
  explicit FailingReader(bool* touched) : touched_(touched) {}
  std::expected<std::size_t, model::IoError> read(std::span<std::uint8_t>) override { return fail(); }
  std::expected<std::span<const std::uint8_t>, model::IoError> fill_buf() override { return fail(); }
  void consume(std::size_t) override { *touched_ = true; }
  std::expected<std::uint64_t, model::IoError> seek(model::SeekOrigin, std::int64_t) override {
    return fail();
  }
  std::expected<std::uint64_t, model::IoError> stream_position() override { return fail(); }
  std::expected<std::uint64_t, model::IoError> stream_len() override { return fail(); }

 private:
  std::unexpected<model::IoError> fail() {
    *touched_ = true;
    return std::unexpected(model::IoError(std::error_code(EIO, std::system_category())));
  }
  bool* touched_;
};

}  // namespace ovra::testing
