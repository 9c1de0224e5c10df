// The CBOR reader: heads, strings, floats, descriptions and skipping.
#include "common/cbor/reader.hpp"

#include "common/cbor/half.hpp"
#include "common/text/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <format>
#include <utility>

namespace ovra::cbor {

// Decodes CBOR with a single position that only moves forward. start_item() gets a head from
// read_head(), and whoever receives that head must consume the rest of the item: string() for
// strings, enter() and repeated more() for containers, nothing for numbers, whose head already
// holds their value. The nesting budget and the reservation totals are shared by all open items;
// guard objects give their share back on scope exit, so they must live until the container is
// read.
void fail(const json::Error& e) { throw Error(e.text()); }

void Reader::expect_end() const {
  if (!at_end()) throw Error(Condition::TrailingData, pos_);
}

Head Reader::read_head() {
  if (pos_ >= bytes_.size()) throw Error(Condition::EofWhileParsingValue, pos_);
  Head h;
  h.offset = pos_;
  const std::uint8_t initial = byte_at(pos_++);
  h.major = static_cast<Major>(initial >> 5);
  h.info = initial & 0x1f;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // Info 24 to 27 announces 1, 2, 4 or 8 argument bytes, most significant first. For 19 01 00
    // (hex), info is 25, n is 2 and arg becomes 256.
    const std::size_t n = std::size_t{1} << (h.info - 24);
    if (bytes_.size() - pos_ < n) throw Error(Condition::EofWhileParsingValue, bytes_.size());
    for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | byte_at(pos_++);
  } else if (h.info < 31) {
    // Info 28 to 30 is unassigned for every major type. 31 passes this test but is refused next
    // for integers and tags, which have no indefinite form.
    throw Error(Condition::UnassignedCode, h.offset);
  } else if (h.major == Major::Unsigned || h.major == Major::Negative || h.major == Major::Tag) {
    throw Error(Condition::UnassignedCode, h.offset);
  }
  if (h.major == Major::Simple) {
    // Only false, true, null, undefined, the three float widths and the break code are assigned.
    if (h.info < 20 || h.info == 24) throw Error(Condition::UnassignedCode, h.offset);
  }
  return h;
}

Head Reader::start_item() {
  for (;;) {
    Head h = read_head();
    if (h.major == Major::Tag) {
      // The decremented value is tested, so a fresh budget of 128 admits 127 tags and the 128th
      // fails. item() returns the levels counted in tags_ once the tagged item has been read.
      if (--budget_ == 0) throw Error(Condition::RecursionLimitExceeded, h.offset);
      ++tags_;
      continue;
    }
    if (h.major == Major::Simple && h.info == 31) throw Error(Condition::UnexpectedCode, h.offset);
    return h;
  }
}

Reader::Level Reader::enter(const Head& h) {
  // No Level exists yet when this fails, so the level is put back by hand before throwing.
  if (--budget_ == 0) {
    ++budget_;
    throw Error(Condition::RecursionLimitExceeded, h.offset);
  }
  return Level(*this);
}

// A definite container is decided by the count alone, where a map counts pairs rather than items.
// For an indefinite one the index is ignored and the next byte decides, so call this only between
// entries, and not again after it returned false, since the break code is gone by then.
bool Reader::more(const Head& c, std::uint64_t index) {
  if (!c.indefinite()) return index < c.arg;
  if (pos_ >= bytes_.size())
    throw Error(c.major == Major::Map ? Condition::EofWhileParsingMap : Condition::EofWhileParsingArray,
                pos_);
  if (byte_at(pos_) == 0xff) {
    ++pos_;
    return false;
  }
  return true;
}

std::string Reader::string(const Head& h) {
  std::string out;
  std::size_t data_at = pos_;
  auto take = [&](std::uint64_t n) {
    // A forged length fails here, before anything is copied.
    if (bytes_.size() - pos_ < n) throw Error(Condition::EofWhileParsingValue, bytes_.size());
    out.append(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
  };
  if (!h.indefinite()) {
    take(h.arg);
  } else {
    // Chunk heads lie between the pieces, so a position in the joined text does not map to one in
    // the input; a UTF-8 fault is reported at the string's own head instead.
    data_at = h.offset;
    for (;;) {
      if (pos_ >= bytes_.size()) throw Error(Condition::EofWhileParsingValue, pos_);
      if (byte_at(pos_) == 0xff) {
        ++pos_;
        break;
      }
      Head chunk = read_head();
      if (chunk.major != h.major || chunk.indefinite()) throw Error(Condition::UnexpectedCode, chunk.offset);
      take(chunk.arg);
    }
  }
  if (h.major == Major::Text) {
    if (auto fault = text::find_invalid_utf8(out))
      throw Error(Condition::InvalidUtf8, h.indefinite() ? data_at : data_at + fault->at);
  }
  if (refuse_nul_ && out.find('\0') != std::string::npos)
    throw Error(std::format("a string at offset {} holds U+0000, which no text can", h.offset));
  return out;
}

// The argument holds raw bits, not a number. Check is_float() first: any info other than 25 or 26
// is taken as a double.
double Reader::float_value(const Head& h) {
  switch (h.info) {
    case 25:
      return half_to_double(static_cast<std::uint16_t>(h.arg));
    case 26:
      return std::bit_cast<float>(static_cast<std::uint32_t>(h.arg));
    default:
      return std::bit_cast<double>(h.arg);
  }
}

std::string integer_text(const Head& h) {
  if (h.major == Major::Unsigned) return std::format("integer `{}`", h.arg);
  // -1 - arg, which may lie below -2^63: print the magnitude arg + 1 with 128 bits.
  unsigned __int128 magnitude = static_cast<unsigned __int128>(h.arg) + 1;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude);
  std::reverse(digits.begin(), digits.end());
  return std::format("integer `-{}`", digits);
}

// Meant for a caller about to fail: a string's content is consumed, while an array or map is left
// unread just after its head.
std::string Reader::describe(const Head& h) {
  switch (h.major) {
    case Major::Unsigned:
    case Major::Negative:
      return integer_text(h);
    case Major::Bytes:
      return "byte array";
    case Major::Text:
      return json::describe(json::Value(string(h)));
    case Major::Array:
      return "sequence";
    case Major::Map:
      return "map";
    case Major::Tag:
      return "tag";
    case Major::Simple:
      break;
  }
  if (h.is_bool()) return std::format("boolean `{}`", h.info == 21);
  if (h.is_float()) {
    double v = float_value(h);
    if (std::isnan(v)) return "floating point `NaN`";
    if (std::isinf(v)) return v > 0 ? "floating point `inf`" : "floating point `-inf`";
    return json::describe(json::Value(v));
  }
  return "null";
}

void Reader::skip(const Head& h) {
  switch (h.major) {
    case Major::Bytes:
    case Major::Text: {
      // A skipped string never becomes text: it may hold anything.
      struct Restore {
        bool& flag;
        bool was;
        ~Restore() { flag = was; }
      } restore{refuse_nul_, std::exchange(refuse_nul_, false)};
      (void)string(h);
      return;
    }
    case Major::Array:
    case Major::Map: {
      auto level = enter(h);
      // more() counts a map's pairs, so each round skips a key and a value.
      const int per_entry = h.major == Major::Map ? 2 : 1;
      for (std::uint64_t i = 0; more(h, i); ++i)
        for (int k = 0; k < per_entry; ++k) skip_item();
      return;
    }
    default:
      return;
  }
}

void Reader::skip_item() {
  item([&](const Head& h) { skip(h); });
}

// Takes the smallest of the declared length, the bytes left that open arrays have not claimed, and
// the remaining byte allowance. With 1000 entries declared, 50 bytes left and 10 entries already
// reserved, n is at most 40.
Reader::Reservation Reader::reserve(const Head& array, std::size_t entry_size) {
  // Keeps the division below from dividing by zero.
  entry_size = std::max<std::size_t>(entry_size, 1);
  std::size_t n = 0;
  if (!array.indefinite()) {
    const std::size_t left = bytes_.size() - std::min(pos_, bytes_.size());
    const std::size_t unclaimed = left - std::min(left, reserved_entries_);
    const std::size_t room =
        (max_reservation_bytes - std::min(max_reservation_bytes, reserved_bytes_)) / entry_size;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(array.arg, std::min(unclaimed, room)));
  }
  // The Reservation's destructor subtracts these same amounts, so it must be given the adjusted
  // entry_size.
  reserved_entries_ += n;
  reserved_bytes_ += n * entry_size;
  return Reservation(*this, n, entry_size);
}

}  // namespace ovra::cbor
