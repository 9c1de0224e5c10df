// A CBOR (RFC 8949) reader over one contiguous buffer, for documents that may come from a client:
// every length is checked against the input before anything is copied or reserved, nesting is
// bounded by a budget, and every failure names its condition and byte offset.
//
// Reading is item by item: `item(f)` reads an item's leading tags (each takes one nesting level)
// and its head, then calls f(head), which reads the rest of that item with the functions below.
//
//   auto n = r.item([&](const cbor::Head& h) {
//     if (h.major != cbor::Major::Unsigned) throw cbor::Error(...);
//     return h.arg;
//   });
//
// After a failure the reader's position is unspecified; a failed read is abandoned as a whole.
#pragma once

#include "common/cbor/error.hpp"
#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace ovra::cbor {

enum class Major : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple };

// The initial byte of an item and its argument (a value, a length, a tag number, or the raw bits of
// a float).
struct Head {
  Major major = Major::Simple;
  std::uint8_t info = 0;  // the low five bits of the initial byte
  std::uint64_t arg = 0;
  std::size_t offset = 0;  // of the initial byte

  bool indefinite() const noexcept { return info == 31; }
  bool is_null() const noexcept { return major == Major::Simple && info == 22; }
  bool is_undefined() const noexcept { return major == Major::Simple && info == 23; }
  bool is_bool() const noexcept { return major == Major::Simple && (info == 20 || info == 21); }
  bool is_float() const noexcept { return major == Major::Simple && info >= 25 && info <= 27; }
  bool is_string() const noexcept { return major == Major::Text || major == Major::Bytes; }
};

// Containers (and tags) that may be open at once, plus one: at most 127 levels nest.
inline constexpr int nesting_budget = 128;

// The most that all open containers together reserve in advance for the entries of their declared
// lengths.
inline constexpr std::size_t max_reservation_bytes = std::size_t{1} << 20;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes, int budget = nesting_budget)
      : bytes_(bytes), budget_(budget) {}

  std::size_t offset() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ >= bytes_.size(); }
  // Trailing data unless the whole input was read.
  void expect_end() const;

  template <class F>
  decltype(auto) item(F&& f) {
    Head h = start_item();
    struct GiveBack {
      Reader& r;
      int n;
      ~GiveBack() { r.budget_ += n; }
    } give_back{*this, tags_};
    tags_ = 0;
    return std::forward<F>(f)(std::as_const(h));
  }

  // One nesting level for a container (or an enumeration's map or array form) while it lives.
  class Level {
   public:
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    ~Level() { ++r_.budget_; }

   private:
    friend class Reader;
    explicit Level(Reader& r) : r_(r) {}
    Reader& r_;
  };
  [[nodiscard]] Level enter(const Head& h);

  // For an array or map head: whether another element (or entry) follows, `index` being the count
  // read so far. An indefinite container's break code is consumed here.
  bool more(const Head& container, std::uint64_t index);

  // The content of a text or byte string whose head was read; text is checked for UTF-8, and
  // after refuse_nul() no string may hold U+0000 (a zero byte).
  std::string string(const Head& h);
  // For documents whose every string becomes text of the server, which cannot hold U+0000.
  void refuse_nul() noexcept { refuse_nul_ = true; }
  // The value of a float head of any width.
  static double float_value(const Head& h);
  // The item as the JSON reader's messages describe it: null, boolean `true`, integer `-1`,
  // floating point `1.5`, string "a", byte array, sequence, map. Reads a string's content.
  std::string describe(const Head& h);

  // The rest of an item whose head was read, or one whole item; checked as strictly as reading.
  void skip(const Head& h);
  void skip_item();

  // Room for the entries of an array whose head was read, held until the array is read. A declared
  // length is a claim of the input: each entry still to come takes at least one byte, so the open
  // arrays together never reserve more entries than the bytes left, nor more than
  // max_reservation_bytes; nested arrays cannot multiply one claim. An indefinite array gets none.
  class Reservation {
   public:
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
      r_.reserved_entries_ -= entries_;
      r_.reserved_bytes_ -= entries_ * entry_size_;
    }
    std::size_t entries() const noexcept { return entries_; }

   private:
    friend class Reader;
    Reservation(Reader& r, std::size_t entries, std::size_t entry_size)
        : r_(r), entries_(entries), entry_size_(entry_size) {}
    Reader& r_;
    std::size_t entries_;
    std::size_t entry_size_;
  };
  [[nodiscard]] Reservation reserve(const Head& array, std::size_t entry_size);

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  int budget() const noexcept { return budget_; }

 private:
  Head read_head();
  Head start_item();
  std::uint8_t byte_at(std::size_t i) const { return bytes_[i]; }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  int budget_;
  int tags_ = 0;
  std::size_t reserved_entries_ = 0;
  std::size_t reserved_bytes_ = 0;
  bool refuse_nul_ = false;
};

// A record-level failure carrying the JSON reader's message.
[[noreturn]] void fail(const json::Error& e);

// "integer `{}`" for an unsigned or negative integer head (negatives below -2^63 included).
std::string integer_text(const Head& h);

}  // namespace ovra::cbor
