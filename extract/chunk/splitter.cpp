// The text splitter's cutting rules (see the header) over ICU's break iterators.
#include "extract/chunk/splitter.hpp"

#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovra::extract {
namespace {

// Context given to the break iterators on each side of the span they look at.
constexpr std::size_t break_margin = 256;

bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

using Kind = BoundaryKind;

struct Level {
  Kind kind;
  std::size_t breaks = 0;  // line breaks in a run, for Kind::LineBreaks
};

struct Run {
  std::size_t end;
  std::size_t breaks;
};

struct BreakIteratorDeleter {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
using BreakIteratorPtr = std::unique_ptr<UBreakIterator, BreakIteratorDeleter>;

BreakIteratorPtr open_iterator(UBreakIteratorType type) {
  UErrorCode status = U_ZERO_ERROR;
  BreakIteratorPtr b(ubrk_open(type, "", nullptr, 0, &status));
  if (U_FAILURE(status) || !b) throw std::runtime_error(std::string("ICU break iterator: ") + u_errorName(status));
  return b;
}

// The state of one split: the text, its line-break runs and the break iterators.
class Cutter {
 public:
  Cutter(std::string_view text, Capacity capacity, std::uint64_t overlap, const DynamicSizer& sizer)
      : t_(text),
        n_(text.size()),
        capacity_(capacity),
        overlap_(overlap),
        sizer_(sizer),
        words_(sizer.unit() == SizeUnit::Words) {
    find_runs();
    known_next_.assign(levels_.size(), none_);
    known_from_.assign(levels_.size(), 0);
    count_blocks();
  }
  ~Cutter() {
    sentence_.reset();
    word_.reset();
    grapheme_.reset();
    utext_close(&utext_);
  }
  Cutter(const Cutter&) = delete;
  Cutter& operator=(const Cutter&) = delete;

  std::vector<Span> split(const std::function<bool()>& stop) {
    std::vector<Span> out;
    std::size_t p = 0;
    std::size_t prev_end = 0;
    while (true) {
      p = skip_white(p);
      if (p >= n_) break;
      if (stop && out.size() % 4096 == 4095 && stop()) break;
      const std::size_t q = skip_white(std::max(p, prev_end));
      if (q >= n_) break;
      std::size_t level = 0;
      auto end = cut(p, q, level);
      if (!end) {
        // The overlap leaves no room to reach past the previous chunk: start at its end.
        p = q;
        end = cut(p, q, level);
        if (!end) break;  // unreachable: one code point always fits
      }
      Span chunk = trimmed(p, *end);
      chunk.cut = *end;
      chunk.kind = levels_[level].kind;
      out.push_back(chunk);
      prev_end = chunk.end;
      p = overlap_ > 0 ? overlap_start(chunk, level) : *end;
    }
    return out;
  }

 private:
  // The end of the chunk that starts at p and must reach past q, and the index of its level.
  std::optional<std::size_t> cut(std::size_t p, std::size_t q, std::size_t& level) {
    if (measure(p, snap_forward(q + 1)) > capacity_.max) return std::nullopt;
    const std::size_t d = fit_end(p, capacity_.desired);
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const std::size_t first = next_boundary(i, q);
      if (measure(p, first) > capacity_.max) continue;
      level = i;
      if (first > d) return first;
      // Every boundary up to d measures at most `desired`: the last of them.
      boundaries(levels_[i], first, d, false, candidates_);
      return candidates_.empty() ? first : candidates_.back();
    }
    return std::nullopt;
  }

  // The first boundary of level i after q (the text's end at the latest). Chunks start ever
  // further on, so the boundary found for one serves every later one that starts before it, and
  // each level's search crosses the text once.
  std::size_t next_boundary(std::size_t i, std::size_t q) {
    const Level& level = levels_[i];
    if (level.kind == Kind::CodePoint) return snap_forward(q + 1);
    std::size_t& known = known_next_[i];
    if (known != none_ && q < known && q >= known_from_[i]) return known;
    known_from_[i] = q;
    known = level.kind == Kind::LineBreaks ? next_run_end(level, q) : next_break(level.kind, q);
    return known;
  }

  std::size_t next_run_end(const Level& level, std::size_t q) const {
    for (auto it = std::ranges::upper_bound(runs_, q, {}, &Run::end); it != runs_.end(); ++it)
      if (it->breaks >= level.breaks) return it->end;
    return n_;
  }

  // The first sentence, word or grapheme boundary after q, found in windows that grow until one
  // holds it away from the window's cut end.
  std::size_t next_break(Kind kind, std::size_t q) {
    for (std::size_t width = 16 * break_margin;; width *= 2) {
      const std::size_t ws = window(kind, q, n_ - q > width ? q + width : n_);
      const std::size_t we = ws + window_size_;
      const std::int32_t b = ubrk_following(iterator(kind), static_cast<std::int32_t>(q - ws));
      if (b != UBRK_DONE) {
        const std::size_t at = ws + static_cast<std::size_t>(b);
        if (we == n_ || at + break_margin < we) return at;
      }
      if (we == n_) return n_;
    }
  }

  // Points the iterator of `kind` at the text around [from, to]; returns the window's start.
  std::size_t window(Kind kind, std::size_t from, std::size_t to) {
    const std::size_t ws = snap_back(from > break_margin ? from - break_margin : 0);
    const std::size_t we = snap_forward(n_ - to > break_margin ? to + break_margin : n_);
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(&utext_, t_.data() + ws, static_cast<std::int64_t>(we - ws), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU text: ") + u_errorName(status));
    ubrk_setUText(iterator(kind), ut, &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU break iterator: ") + u_errorName(status));
    window_size_ = we - ws;
    return ws;
  }

  // The earliest boundary inside the chunk from which its rest measures at most the overlap and
  // a chunk can still reach the next character after it within the maximum.
  std::size_t overlap_start(const Span& chunk, std::size_t from_level) {
    const std::size_t next = skip_white(chunk.end);
    if (next >= n_) return chunk.end;
    const std::size_t past_next = snap_forward(next + 1);
    for (std::size_t i = from_level; i < levels_.size(); ++i) {
      boundaries(levels_[i], chunk.begin, chunk.end, true, candidates_);
      auto too_big = [&](std::size_t b) {
        return measure(b, chunk.end) > overlap_ || measure(b, past_next) > capacity_.max;
      };
      auto it = std::partition_point(candidates_.begin(), candidates_.end(), too_big);
      if (it != candidates_.end()) return *it;
    }
    return chunk.end;
  }

  // The furthest code-point boundary x at which [p, x) measures at most `limit`.
  std::size_t fit_end(std::size_t p, std::uint64_t limit) const {
    auto fits = [&](std::size_t x) { return measure(p, x) <= limit; };
    std::size_t lo = p, hi = n_ + 1;
    for (std::size_t step = 256;; step *= 2) {
      const std::size_t x = snap_forward(step >= n_ - p ? n_ : p + step);
      if (!fits(x)) {
        hi = x;
        break;
      }
      lo = x;
      if (x == n_) return n_;
    }
    while (true) {
      std::size_t mid = snap_back(lo + (hi - lo) / 2);
      if (mid <= lo) mid = snap_forward(lo + 1);
      if (mid >= hi) return lo;
      if (fits(mid))
        lo = mid;
      else
        hi = mid;
    }
  }

  // The boundaries of `level` in (from, to], or in (from, to) when `open_end`, in order.
  void boundaries(const Level& level, std::size_t from, std::size_t to, bool open_end, std::vector<std::size_t>& out) {
    out.clear();
    auto keep = [&](std::size_t b) { return b > from && (open_end ? b < to : b <= to); };
    switch (level.kind) {
      case Kind::LineBreaks: {
        auto it = std::ranges::upper_bound(runs_, from, {}, &Run::end);
        for (; it != runs_.end() && keep(it->end); ++it)
          if (it->breaks >= level.breaks) out.push_back(it->end);
        if (keep(n_) && (out.empty() || out.back() != n_)) out.push_back(n_);
        return;
      }
      case Kind::CodePoint:
        for (std::size_t b = from + 1; b <= to && b <= n_; ++b)
          if ((b == n_ || !continues(t_[b])) && keep(b)) out.push_back(b);
        return;
      default:
        break;
    }
    UBreakIterator* bi = iterator(level.kind);
    const std::size_t ws = window(level.kind, from, to);
    const std::size_t we = ws + window_size_;
    for (std::int32_t b = ubrk_following(bi, static_cast<std::int32_t>(from - ws)); b != UBRK_DONE;
         b = ubrk_next(bi)) {
      const std::size_t at = ws + static_cast<std::size_t>(b);
      if (at == we && we != n_) break;  // the window's end, not the text's
      if (!keep(at)) break;
      out.push_back(at);
    }
  }

  UBreakIterator* iterator(Kind kind) {
    switch (kind) {
      case Kind::Sentence:
        if (!sentence_) sentence_ = open_iterator(UBRK_SENTENCE);
        return sentence_.get();
      case Kind::Word:
        if (!word_) word_ = open_iterator(UBRK_WORD);
        return word_.get();
      default:
        if (!grapheme_) grapheme_ = open_iterator(UBRK_CHARACTER);
        return grapheme_.get();
    }
  }

  void find_runs() {
    std::size_t i = 0;
    while (i < n_) {
      if (t_[i] != '\n' && t_[i] != '\r') {
        ++i;
        continue;
      }
      std::size_t breaks = 0, j = i, end = i;
      while (j < n_) {
        if (t_[j] == '\r') {
          ++breaks;
          j += (j + 1 < n_ && t_[j + 1] == '\n') ? 2 : 1;
          end = j;
        } else if (t_[j] == '\n') {
          ++breaks;
          end = ++j;
        } else if (t_[j] == ' ' || t_[j] == '\t') {
          ++j;
        } else {
          break;
        }
      }
      runs_.push_back({end, breaks});
      i = j;
    }
    std::vector<std::size_t> counts;
    for (const Run& r : runs_) counts.push_back(r.breaks);
    std::ranges::sort(counts, std::greater<>());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    for (std::size_t c : counts) levels_.push_back({Kind::LineBreaks, c});
    levels_.push_back({Kind::Sentence});
    levels_.push_back({Kind::Word});
    levels_.push_back({Kind::Grapheme});
    levels_.push_back({Kind::CodePoint});
  }

  // Units (characters, or word starts) in [a, b): the measure of the slice, less one when a word
  // runs into it from before.
  std::uint64_t units_in(std::size_t a, std::size_t b) const {
    const std::uint64_t size = sizer_.size(t_.substr(a, b - a));
    return size - (joins_previous(a, b) ? 1 : 0);
  }
  bool joins_previous(std::size_t a, std::size_t b) const {
    return words_ && a > 0 && a < b && !WordSizer::is_separator(t_[a]) && !WordSizer::is_separator(t_[a - 1]);
  }

  // Remembers the units before every block, so that a slice is measured by the blocks at its ends.
  void count_blocks() {
    std::uint64_t total = 0;
    block_units_.reserve(n_ / block_bytes + 2);
    for (std::size_t a = 0; a <= n_; a += block_bytes) {
      block_units_.push_back(total);
      total += units_in(a, std::min(a + block_bytes, n_));
    }
  }
  std::uint64_t units_before(std::size_t x) const {
    const std::size_t block = x / block_bytes;
    return block_units_[block] + units_in(block * block_bytes, x);
  }

  // What the sizer gives for the trimmed slice [a, b).
  std::uint64_t measure(std::size_t a, std::size_t b) const {
    const Span s = trimmed(a, b);
    if (s.begin >= s.end) return 0;
    return units_before(s.end) - units_before(s.begin) + (joins_previous(s.begin, s.end) ? 1 : 0);
  }

  // Offsets fit ICU's 32-bit indices: split() refuses longer texts.
  Span trimmed(std::size_t from, std::size_t to) const {
    const auto* s = reinterpret_cast<const std::uint8_t*>(t_.data());
    auto a = static_cast<std::int32_t>(from), b = static_cast<std::int32_t>(to);
    while (a < b) {
      std::int32_t i = a;
      UChar32 c;
      U8_NEXT(s, i, b, c);
      if (!is_white(c)) break;
      a = i;
    }
    while (b > a) {
      std::int32_t i = b;
      UChar32 c;
      U8_PREV(s, a, i, c);
      if (!is_white(c)) break;
      b = i;
    }
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
  }

  std::size_t skip_white(std::size_t a) const { return trimmed(a, n_).begin; }

  std::size_t snap_forward(std::size_t x) const {
    while (x < n_ && continues(t_[x])) ++x;
    return x;
  }
  std::size_t snap_back(std::size_t x) const {
    while (x > 0 && x < n_ && continues(t_[x])) --x;
    return x;
  }

  std::string_view t_;
  std::size_t n_;
  Capacity capacity_;
  std::uint64_t overlap_;
  const DynamicSizer& sizer_;
  bool words_;
  static constexpr std::size_t none_ = static_cast<std::size_t>(-1);
  static constexpr std::size_t block_bytes = 128;
  std::vector<std::size_t> known_next_;  // the next boundary of each level after known_from_
  std::vector<std::size_t> known_from_;
  std::vector<std::uint64_t> block_units_;
  std::size_t window_size_ = 0;
  std::vector<Run> runs_;
  std::vector<Level> levels_;
  std::vector<std::size_t> candidates_;
  BreakIteratorPtr sentence_, word_, grapheme_;
  UText utext_ = UTEXT_INITIALIZER;
};

}  // namespace

std::vector<Span> TextSplitter::split(std::string_view text, const std::function<bool()>& stop) const {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long to split");
  Cutter cutter(text, capacity_, overlap_, sizer_);
  return cutter.split(stop);
}

std::vector<std::string_view> TextSplitter::chunks(std::string_view text, const std::function<bool()>& stop) const {
  std::vector<std::string_view> out;
  for (const Span& s : split(text, stop)) out.push_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

}  // namespace ovra::extract
