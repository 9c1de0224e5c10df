#include "model/remote/vector_reader.hpp"

#include "common/text/utf8.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ovra::model::remote {

namespace {

// Deeper documents are left to the full reader.
constexpr int max_depth = 64;

// The powers of ten that a double holds exactly.
constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t integer_powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The number written by eight digit values, one per byte, the first (most significant) in the
// lowest byte.
std::uint64_t eight_digits(std::uint64_t v) {
  v = (v * 2561) >> 8;  // pairs: 10 * d0 + d1 in every other byte
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() {
    space();
    return p_ == end_;
  }

  // Takes `c` if it comes next after white space.
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string without escapes, in UTF-8: the bytes between its quotes.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    unsigned char seen = 0;
    for (; p_ != end_ && *p_ != '"'; ++p_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '\\' || c < 0x20) return false;
      seen |= c;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return (seen & 0x80) == 0 || !text::find_invalid_utf8(out);
  }

  // A number by the JSON grammar. Up to 19 digits and a power of ten a double holds exactly make
  // one correctly rounded multiplication or division; anything else goes to the library's reading.
  [[gnu::always_inline]] bool number(double& out) {
    space();
    const char* start = p_;
    bool negative = p_ != end_ && *p_ == '-';
    p_ += negative;
    std::uint64_t m = 0;
    int count = 0;
    if (p_ != end_ && *p_ == '0') ++p_;
    else if (digits(m, count) == 0) return false;
    int exponent = 0;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      int n = digits(m, count);
      if (n == 0) return false;
      exponent = -n;
    }
    bool plain = count <= 19;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool minus = p_ != end_ && *p_ == '-';
      if (p_ != end_ && (*p_ == '-' || *p_ == '+')) ++p_;
      std::uint64_t e = 0;
      int e_count = 0;
      if (digits(e, e_count) == 0) return false;
      if (e_count > 4) plain = false;
      else exponent += minus ? -static_cast<int>(e) : static_cast<int>(e);
    }
    if (plain && m <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) [[likely]] {
      auto d = static_cast<double>(m);
      d = exponent < 0 ? d / exact_powers[-exponent] : d * exact_powers[exponent];
      // The sign without a branch: signs come in no order a predictor could learn.
      out = std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) | std::uint64_t{negative} << 63);
      return true;
    }
    return library_number(start, out);
  }

  // A vector that is empty or holds a number beyond the float range is left to the full reader,
  // which refuses it in words.
  bool vector(std::vector<float>& out) {
    out.clear();
    if (!take('[')) return false;
    if (take(']')) return false;
    for (;;) {
      float f;
      if (!float_number(f)) return false;
      out.push_back(f);
      if (p_ != end_ && *p_ == ',') ++p_;  // the usual case, without white space
      else if (!take(',')) return take(']');
    }
  }

  // A number as the float nearest to it. Through the nearest double that is the same float unless
  // the double falls exactly halfway between two floats (the number itself need not), below the
  // normal range or beyond the largest float: there the library reads the text once more, as a
  // float. A number whose nearest float is an infinity is no float: false.
  bool float_number(float& out) {
    space();
    const char* start = p_;
    double d;
    if (!number(d)) return false;
    out = static_cast<float>(d);
    auto bits = std::bit_cast<std::uint64_t>(d);
    bool halfway = (bits & 0x1FFFFFFF) == 0x10000000;
    const double magnitude = std::abs(d);
    if (halfway || (d != 0 && magnitude < std::numeric_limits<float>::min()) ||
        magnitude > std::numeric_limits<float>::max()) [[unlikely]] {
      std::from_chars(start, p_, out);  // out of a float's range: the cast's infinity or zero stays
      return !std::isinf(out);
    }
    return true;
  }

  bool skip_value(int depth) {
    if (depth > max_depth) return false;
    space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[': return array([&] { return skip_value(depth + 1); });
      case '"': {
        std::string_view s;
        return string(s);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: {
        double d;
        return number(d);
      }
    }
  }

  // An object, each member's name handed to `member`, which reads the value.
  template <class F>
  bool object(F&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view name;
      if (!string(name) || !take(':') || !member(name)) return false;
    } while (take(','));
    return take('}');
  }

  template <class F>
  bool array(F&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

 private:
  [[gnu::noinline]] bool library_number(const char* start, double& out) const {
    auto [end, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && end == p_;
  }

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // The next eight bytes, those past the end as zero (not a digit).
  std::uint64_t next_eight() const {
    std::uint64_t v = 0;
    if (end_ - p_ >= 8) std::memcpy(&v, p_, 8);
    else std::memcpy(&v, p_, static_cast<std::size_t>(end_ - p_));
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }

  // Takes the run of digits that comes next, eight at a time, into `m` (meaningless once `count`,
  // the digits taken in all, passes 19); returns the length of the run.
  [[gnu::always_inline]] int digits(std::uint64_t& m, int& count) {
    int run = 0;
    for (;;) {
      std::uint64_t values = next_eight() - 0x3030303030303030;
      // A byte below '0' wraps to 0x80 or more, one above '9' reaches it with 0x76 added. A borrow
      // or carry only moves upwards, from the first byte that is no digit into later ones.
      std::uint64_t stops = (values | (values + 0x7676767676767676)) & 0x8080808080808080;
      int n = stops == 0 ? 8 : std::countr_zero(stops) / 8;
      if (n == 0) return run;
      count += n;
      if (count <= 19) m = m * integer_powers[n] + eight_digits(values << (8 * (8 - n)));
      p_ += n;
      run += n;
      if (n < 8) return run;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<std::vector<std::vector<float>>> read_vectors(std::string_view json, const VectorPlaces& places) {
  Reader r(json);
  std::vector<std::vector<float>> out;
  auto list = [&] {
    out.clear();
    return r.array([&] {
      std::vector<float> v;
      if (!out.empty()) v.reserve(out.front().size());
      bool found = !places.vector_member;
      bool ok = places.vector_member ? r.object([&](std::string_view name) {
        if (name != *places.vector_member) return r.skip_value(4);
        found = true;
        return r.vector(v);
      })
                                     : r.vector(v);
      // Vectors of different widths are left to the full reader, which refuses them in words.
      if (!ok || !found || (!out.empty() && v.size() != out.front().size())) return false;
      out.push_back(std::move(v));
      return true;
    });
  };
  bool found = !places.list_member;
  bool ok = places.list_member ? r.object([&](std::string_view name) {
    if (name != *places.list_member) return r.skip_value(2);
    found = true;
    return list();
  })
                               : list();
  if (!ok || !found || !r.at_end()) return std::nullopt;
  return out;
}

std::optional<double> read_number(std::string_view text) {
  Reader r(text);
  double d;
  if (!r.number(d) || !r.at_end()) return std::nullopt;
  return d;
}

}  // namespace ovra::model::remote
