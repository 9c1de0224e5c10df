// Object paths: "/"-separated segments, none empty, "." or "..", nor holding a control character.
#pragma once

#include "storage/object_store/error.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::storage {

class Path {
 public:
  Path() = default;

  // Strict parsing: one leading and one trailing "/" are ignored; "" and "/" are the empty path.
  static std::expected<Path, ObjectStoreError> parse(std::string_view text);
  // A path of key segments made from arbitrary pieces (empty pieces dropped), each encoded as
  // `encode_segment` does, so that any text becomes a valid segment.
  static Path from_pieces(const std::vector<std::string>& pieces);
  // The key segment for `piece`: control characters, bytes above 127, "/" and the characters
  // "#%*<>?[\]^`{|}~ percent-encoded; "." and ".." encoded whole so they stay plain names.
  static std::string encode_segment(std::string_view piece);

  const std::string& as_string() const noexcept { return raw_; }
  bool empty() const noexcept { return raw_.empty(); }
  std::vector<std::string_view> segments() const;
  // This path followed by `other`'s segments.
  Path join(const Path& other) const;
  // The rest of this path below `prefix`, or nothing when `prefix` is not a whole-segment prefix.
  std::expected<Path, bool> strip_prefix(const Path& prefix) const;

  friend bool operator==(const Path&, const Path&) = default;
  friend auto operator<=>(const Path&, const Path&) = default;

 private:
  explicit Path(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

}  // namespace ovra::storage
