// Parsing and encoding of object paths.
#include "storage/object_store/path.hpp"

#include <format>

namespace ovra::storage {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Encoding "/" keeps a piece from splitting into two segments, and encoding "%" keeps literal
// percent signs apart from escapes.
bool needs_encoding(unsigned char c) {
  if (is_control(c) || c > 127) return true;
  switch (c) {
    case '"': case '#': case '%': case '*': case '<': case '>': case '?': case '[': case '\\':
    case ']': case '^': case '`': case '{': case '|': case '}': case '~': case '/':
      return true;
    default:
      return false;
  }
}

// Two uppercase hex digits, zero-filled: "/" gives "%2F" and a newline "%0A".
void append_percent(std::string& out, unsigned char c) { out += std::format("%{:02X}", c); }

}  // namespace

// Only one slash is dropped at each end, so "/a/b/" becomes "a/b", while "//a" and "a//" still
// hold an empty segment and fail. Percent escapes are kept as written, not decoded.
std::expected<Path, ObjectStoreError> Path::parse(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with('/')) body.remove_prefix(1);
  if (body.ends_with('/')) body.remove_suffix(1);
  if (body.empty()) return Path();
  std::size_t start = 0;
  while (true) {
    std::size_t end = body.find('/', start);
    std::string_view segment = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    if (segment.empty()) return std::unexpected(ObjectStoreError::empty_segment(text));
    if (segment == "." || segment == "..") return std::unexpected(ObjectStoreError::bad_segment(text, segment, segment));
    for (char c : segment)
      if (is_control(static_cast<unsigned char>(c)))
        return std::unexpected(ObjectStoreError::bad_segment(text, std::string_view(&c, 1), segment));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Path(std::string(body));
}

std::string Path::encode_segment(std::string_view piece) {
  std::string out;
  // Encoded whole as "%2E" or "%2E%2E", since parse refuses the plain forms; dots within longer
  // names stay.
  if (piece == "." || piece == "..") {
    for (char c : piece) append_percent(out, static_cast<unsigned char>(c));
    return out;
  }
  for (char ch : piece) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c))
      append_percent(out, c);
    else
      out += ch;
  }
  return out;
}

// Pieces "a/b", "" and "c" give "a%2Fb/c".
Path Path::from_pieces(const std::vector<std::string>& pieces) {
  std::string raw;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!raw.empty()) raw += '/';
    raw += encode_segment(piece);
  }
  return Path(std::move(raw));
}

// The views point into raw_, so they must not outlive this path or a change to it. The empty path
// has no segments, rather than one empty segment.
std::vector<std::string_view> Path::segments() const {
  std::vector<std::string_view> out;
  if (raw_.empty()) return out;
  std::string_view rest = raw_;
  while (true) {
    auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

Path Path::join(const Path& other) const {
  // Returning early for an empty side avoids a stray "/" at either end.
  if (raw_.empty()) return other;
  if (other.raw_.empty()) return *this;
  return Path(raw_ + "/" + other.raw_);
}

std::expected<Path, bool> Path::strip_prefix(const Path& prefix) const {
  if (prefix.raw_.empty()) return *this;
  if (raw_ == prefix.raw_) return Path();
  // The character after the prefix must be "/", so "a" strips "a/b" to "b" but does not match
  // "ab".
  if (raw_.size() > prefix.raw_.size() && raw_.starts_with(prefix.raw_) && raw_[prefix.raw_.size()] == '/')
    return Path(raw_.substr(prefix.raw_.size() + 1));
  // The false carries no detail; callers need only test whether a path came back.
  return std::unexpected(false);
}

}  // namespace ovra::storage
