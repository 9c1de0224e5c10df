// Buffered reading and seeking over bytes in memory.
#include "model/capability/seekable_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ovra::model {

// Builds whole-read helpers on the primitives read, fill_buf, consume and seek, and implements
// those primitives over bytes in memory. MemoryReader tracks cursor_, the source offset of the
// next refill, and begin_ to end_, the unread part of its buffer. The position a caller sees is
// cursor_ - (end_ - begin_): after a refill of 8192 bytes with 100 consumed, it is 8192 - 8092 =
// 100. fill_buf copies new bytes only once the buffer is used up, so each use of a chunk must be
// followed by consume to make progress.
std::expected<void, IoError> SeekableBufferedReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = read(out);
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero bytes for a non-empty target means the end of the data. The bytes read before that stay
    // in the caller's memory, and the position has moved past them.
    if (*n == 0) return std::unexpected(IoError("failed to fill whole buffer"));
    out = out.subspan(*n);
  }
  return {};
}

std::expected<std::size_t, IoError> SeekableBufferedReader::read_to_end(std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  for (;;) {
    auto chunk = fill_buf();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) return total;
    out.insert(out.end(), chunk->begin(), chunk->end());
    total += chunk->size();
    // Must come after the insert, as the chunk is a view of bytes that a later refill may
    // overwrite. Without it the same chunk would come back forever.
    consume(chunk->size());
  }
}

std::expected<std::size_t, IoError> SeekableBufferedReader::read_until(std::uint8_t delimiter,
                                                                       std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  for (;;) {
    auto chunk = fill_buf();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    // The end of the data is not an error here: the count covers what was read without a
    // delimiter, and 0 means nothing was left.
    if (chunk->empty()) return total;
    auto hit = std::find(chunk->begin(), chunk->end(), delimiter);
    bool found = hit != chunk->end();
    // The delimiter is taken along with the bytes before it. For the chunk "ab;cd" and the
    // delimiter ';', the hit is at 2, n is 3, and "cd" stays for the next call. Without a hit, n
    // is the whole chunk and the loop goes on.
    std::size_t n = static_cast<std::size_t>(hit - chunk->begin()) + (found ? 1 : 0);
    out.insert(out.end(), chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(n));
    consume(n);
    total += n;
    if (found) return total;
  }
}

std::expected<void, IoError> SeekableBufferedReader::rewind() {
  auto pos = seek(SeekOrigin::Start, 0);
  if (!pos) return std::unexpected(std::move(pos.error()));
  return {};
}

// The buffer holds at least one byte, because with none fill_buf would return an empty span, which
// the read loops take as the end of the data.
MemoryReader::MemoryReader(std::shared_ptr<const std::vector<std::uint8_t>> owned,
                           std::span<const std::uint8_t> bytes, std::size_t capacity)
    : owned_(std::move(owned)), bytes_(bytes), buffer_(std::max<std::size_t>(capacity, 1)) {}

MemoryReader::MemoryReader(std::vector<std::uint8_t> bytes, std::size_t capacity)
    : MemoryReader(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), {}, capacity) {
  // Set only now because the span must view the vector in its final, shared place, and owned_
  // exists only after the delegated constructor has run.
  bytes_ = *owned_;
}

// No owner is stored, so the caller must keep the bytes alive for as long as the reader and its
// copies are used.
MemoryReader MemoryReader::over_static(std::span<const std::uint8_t> bytes, std::size_t capacity) {
  return MemoryReader(nullptr, bytes, capacity);
}

std::expected<std::size_t, IoError> MemoryReader::read(std::span<std::uint8_t> out) {
  // A read at least as large as the buffer skips it, as copying twice would gain nothing.
  if (begin_ == end_ && out.size() >= buffer_.size()) {
    // A seek may leave cursor_ past the end, and the comparison keeps the unsigned subtraction
    // from wrapping: with 10 bytes and cursor_ at 15, n is 0 instead of a huge number.
    std::size_t n = cursor_ < bytes_.size() ? std::min(out.size(), bytes_.size() - cursor_) : 0;
    if (n) std::memcpy(out.data(), bytes_.data() + cursor_, n);
    cursor_ += n;
    return n;
  }
  auto chunk = fill_buf();
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  // At most one buffered chunk is delivered, so a read may return fewer bytes than asked for
  // although more remain; read_exact loops for this reason.
  std::size_t n = std::min(out.size(), chunk->size());
  if (n) std::memcpy(out.data(), chunk->data(), n);
  consume(n);
  return n;
}

std::expected<std::span<const std::uint8_t>, IoError> MemoryReader::fill_buf() {
  if (begin_ == end_) {
    std::size_t n = cursor_ < bytes_.size() ? std::min(buffer_.size(), bytes_.size() - cursor_) : 0;
    if (n) std::memcpy(buffer_.data(), bytes_.data() + cursor_, n);
    cursor_ += n;
    begin_ = 0;
    end_ = n;
  }
  return std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_);
}

// Clamped to end_, so consuming more than is buffered empties the buffer and does not skip further
// source bytes.
void MemoryReader::consume(std::size_t n) { begin_ = std::min(begin_ + n, end_); }

std::expected<std::uint64_t, IoError> MemoryReader::seek(SeekOrigin origin, std::int64_t offset) {
  std::int64_t base = 0;
  switch (origin) {
    case SeekOrigin::Start:
      base = 0;
      break;
    case SeekOrigin::Current:
      // cursor_ has run ahead by the unread buffered bytes, so they are subtracted to get the
      // caller's own position.
      base = static_cast<std::int64_t>(cursor_ - (end_ - begin_));
      break;
    case SeekOrigin::End:
      base = static_cast<std::int64_t>(bytes_.size());
      break;
  }
  std::int64_t target = 0;
  // Checked before any member changes, so a refused seek leaves the position and the buffer as
  // they were. With 10 bytes, End with -3 gives 7 and End with -11 gives -1, which is refused. A
  // target past the end is accepted, and reads from there return 0 bytes.
  if (__builtin_add_overflow(base, offset, &target) || target < 0)
    return std::unexpected(IoError("invalid seek to a negative or overflowing position"));
  // The buffered bytes no longer follow the position: drop them.
  begin_ = end_ = 0;
  cursor_ = static_cast<std::size_t>(target);
  return static_cast<std::uint64_t>(target);
}

std::expected<std::uint64_t, IoError> MemoryReader::stream_position() { return cursor_ - (end_ - begin_); }

std::expected<std::uint64_t, IoError> MemoryReader::stream_len() { return bytes_.size(); }

}  // namespace ovra::model
