// The one form in which image bytes enter the model layer: a buffered, seekable reader that a
// batch call owns and may take to another thread. Decoders sniff the format from the first bytes,
// seek back and decode.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace ovra::model {

enum class SeekOrigin : std::uint8_t { Start, Current, End };

class SeekableBufferedReader {
 public:
  virtual ~SeekableBufferedReader() = default;

  // Up to out.size() bytes into `out`; 0 at the end.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
  // The buffered bytes, refilling the buffer when it is empty; empty at the end.
  virtual std::expected<std::span<const std::uint8_t>, IoError> fill_buf() = 0;
  // Marks `n` of the buffered bytes as read (at most the count fill_buf returned).
  virtual void consume(std::size_t n) = 0;
  // Moves to `offset` from the origin; the new absolute position.
  virtual std::expected<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) = 0;
  virtual std::expected<std::uint64_t, IoError> stream_position() = 0;
  virtual std::expected<std::uint64_t, IoError> stream_len() = 0;

  // Exactly out.size() bytes, or an error when the stream ends first.
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out);
  // Appends everything up to the end; the count appended.
  std::expected<std::size_t, IoError> read_to_end(std::vector<std::uint8_t>& out);
  // Appends bytes up to and including `delimiter` (or to the end); the count appended.
  std::expected<std::size_t, IoError> read_until(std::uint8_t delimiter, std::vector<std::uint8_t>& out);
  std::expected<void, IoError> rewind();
};

// The images of one batch call, owned by it.
using ImageInputs = std::vector<std::unique_ptr<SeekableBufferedReader>>;

// A buffered reader over bytes in memory: the caller's own bytes, or constant data that outlives
// every reader (the built-in probe image).
class MemoryReader final : public SeekableBufferedReader {
 public:
  static constexpr std::size_t default_capacity = 8192;

  explicit MemoryReader(std::vector<std::uint8_t> bytes, std::size_t capacity = default_capacity);
  // `bytes` must stay alive and unchanged for the reader's lifetime.
  static MemoryReader over_static(std::span<const std::uint8_t> bytes,
                                  std::size_t capacity = default_capacity);

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;
  std::expected<std::span<const std::uint8_t>, IoError> fill_buf() override;
  void consume(std::size_t n) override;
  std::expected<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override;
  std::expected<std::uint64_t, IoError> stream_position() override;
  std::expected<std::uint64_t, IoError> stream_len() override;

  std::size_t capacity() const noexcept { return buffer_.size(); }

 private:
  MemoryReader(std::shared_ptr<const std::vector<std::uint8_t>> owned, std::span<const std::uint8_t> bytes,
               std::size_t capacity);

  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
  std::span<const std::uint8_t> bytes_;
  std::size_t cursor_ = 0;  // position of the underlying cursor: the end of the buffered bytes
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unread buffered bytes
};

}  // namespace ovra::model
