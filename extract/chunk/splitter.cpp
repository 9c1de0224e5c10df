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
  std::uint32_t breaks = 0;  // line breaks in a run, for Kind::LineBreaks
};

// A run of line breaks: where it ends and how many line breaks it holds. Offsets fit 32 bits:
// split() refuses longer texts.
struct Run {
  std::uint32_t end;
  std::uint32_t breaks;
};

// A stretch of white space [begin, end).
struct Gap {
  std::uint32_t begin;
  std::uint32_t end;
};

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The largest line-break count over ranges of runs, so that the strongest run in a range, and the
// first or last run of at least a given count, are found without walking the runs one by one.
class RunMaxima {
 public:
  void build(const std::vector<Run>& runs) {
    leaves_ = 1;
    while (leaves_ < runs.size()) leaves_ *= 2;
    tree_.assign(2 * leaves_, 0);
    for (std::size_t i = 0; i < runs.size(); ++i) tree_[leaves_ + i] = runs[i].breaks;
    for (std::size_t i = leaves_ - 1; i > 0; --i) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
  }

  // The largest count in [lo, hi); 0 for an empty range.
  std::uint32_t max_in(std::size_t lo, std::size_t hi) const {
    std::uint32_t m = 0;
    for (lo += leaves_, hi += leaves_; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) m = std::max(m, tree_[lo++]);
      if (hi & 1) m = std::max(m, tree_[--hi]);
    }
    return m;
  }

  // The first (or last) index in [lo, hi) whose count is at least c; npos when none.
  std::size_t first_at_least(std::size_t lo, std::size_t hi, std::uint32_t c) const {
    return lo < hi ? find(1, 0, leaves_, lo, hi, c, false) : npos;
  }
  std::size_t last_at_least(std::size_t lo, std::size_t hi, std::uint32_t c) const {
    return lo < hi ? find(1, 0, leaves_, lo, hi, c, true) : npos;
  }

 private:
  std::size_t find(std::size_t node, std::size_t nl, std::size_t nr, std::size_t lo, std::size_t hi, std::uint32_t c,
                   bool last) const {
    if (nr <= lo || hi <= nl || tree_[node] < c) return npos;
    if (nr - nl == 1) return nl;
    const std::size_t mid = nl + (nr - nl) / 2;
    if (last) {
      const std::size_t r = find(2 * node + 1, mid, nr, lo, hi, c, last);
      return r != npos ? r : find(2 * node, nl, mid, lo, hi, c, last);
    }
    const std::size_t l = find(2 * node, nl, mid, lo, hi, c, last);
    return l != npos ? l : find(2 * node + 1, mid, nr, lo, hi, c, last);
  }

  std::size_t leaves_ = 1;
  std::vector<std::uint32_t> tree_;
};

// Thrown inside a split when its stop answers true; split() catches it.
struct Stopped {};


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
  Cutter(std::string_view text, Capacity capacity, std::uint64_t overlap, const DynamicSizer& sizer,
         const std::function<bool()>& stop)
      : t_(text),
        n_(text.size()),
        capacity_(capacity),
        overlap_(overlap),
        sizer_(sizer),
        words_(sizer.unit() == SizeUnit::Words),
        stop_(stop) {
    find_runs();
    find_gaps();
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

  void split(const std::function<void(const Span&)>& take) {
    std::size_t p = 0;
    std::size_t prev_end = 0;
    while (true) {
      charge(256);  // a chunk costs its caller something too (a row to store), however small it is
      p = skip_white(p);
      if (p >= n_) break;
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
      take(chunk);
      prev_end = chunk.end;
      p = overlap_ > 0 ? overlap_start(chunk, level) : *end;
    }
  }

  // Work is charged as it is done; the stop is asked once per quantum of it.
  void charge(std::uint64_t units) {
    work_ += units;
    if (work_ < next_ask_) return;
    next_ask_ = work_ + split_work_quantum;
    if (stop_ && stop_()) throw Stopped{};
  }

 private:
  // The end of the chunk that starts at p and must reach past q, and the index of its level.
  std::optional<std::size_t> cut(std::size_t p, std::size_t q, std::size_t& level) {
    if (measure(p, snap_forward(q + 1)) > capacity_.max) return std::nullopt;
    const std::size_t d = fit_end(p, capacity_.desired);
    if (line_levels_ > 0) {
      // The strongest line-break level whose first boundary after q fits the maximum is the
      // largest count among the runs that end in (q, e], e being the furthest end that fits; the
      // text's end is a boundary of every level.
      const std::size_t e = fit_end(p, capacity_.max);
      const std::size_t lo = runs_after(q);
      const std::uint32_t c = e >= n_ ? levels_[0].breaks : maxima_.max_in(lo, runs_after(e));
      if (c > 0) {
        level = line_level_of(c);
        const std::size_t k = maxima_.first_at_least(lo, runs_.size(), c);
        const std::size_t first = k == npos ? n_ : runs_[k].end;
        if (first > d) return first;
        if (d >= n_) return n_;
        // Every boundary up to d measures at most `desired`: the last of them.
        const std::size_t j = maxima_.last_at_least(k + 1, runs_after(d), c);
        return j == npos ? first : std::size_t{runs_[j].end};
      }
    }
    for (std::size_t i = line_levels_; i < levels_.size(); ++i) {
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

  // The index of the first run that ends after x.
  std::size_t runs_after(std::size_t x) const {
    return static_cast<std::size_t>(std::ranges::upper_bound(runs_, x, {}, [](const Run& r) { return std::size_t{r.end}; }) -
                                    runs_.begin());
  }
  // The index of the first run that ends at or after x.
  std::size_t runs_from(std::size_t x) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(runs_, x, {}, [](const Run& r) { return std::size_t{r.end}; }) -
                                    runs_.begin());
  }
  // The level of the line-break count c, which some run has.
  std::size_t line_level_of(std::uint32_t c) const {
    auto it = std::ranges::lower_bound(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(line_levels_), c,
                                       std::greater<>(), &Level::breaks);
    return static_cast<std::size_t>(it - levels_.begin());
  }

  // The first sentence, word or grapheme boundary after q (the text's end at the latest). Chunks
  // start ever further on, so the boundary found for one serves every later one that starts
  // before it, and each level's search crosses the text once.
  std::size_t next_boundary(std::size_t i, std::size_t q) {
    const Level& level = levels_[i];
    if (level.kind == Kind::CodePoint) return snap_forward(q + 1);
    std::size_t& known = known_next_[i];
    if (known != none_ && q < known && q >= known_from_[i]) return known;
    known_from_[i] = q;
    known = next_break(level.kind, q);
    return known;
  }

  // The first sentence, word or grapheme boundary after q, found in windows that grow until one
  // holds it away from the window's cut end.
  std::size_t next_break(Kind kind, std::size_t q) {
    for (std::size_t width = 16 * break_margin;; width *= 2) {
      const std::size_t ws = window(kind, q, n_ - q > width ? q + width : n_);
      const std::size_t we = ws + window_size_;
      const std::int32_t b = ubrk_following(iterator(kind), static_cast<std::int32_t>(q - ws));
      charge(b == UBRK_DONE ? window_size_ : static_cast<std::size_t>(b) - (q - ws));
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
    charge(2 * break_margin);
    return ws;
  }

  // The earliest boundary inside the chunk from which its rest measures at most the overlap and
  // a chunk can still reach the next character after it within the maximum.
  std::size_t overlap_start(const Span& chunk, std::size_t from_level) {
    const std::size_t next = skip_white(chunk.end);
    if (next >= n_) return chunk.end;
    const std::size_t past_next = snap_forward(next + 1);
    auto too_big = [&](std::size_t b) {
      return measure(b, chunk.end) > overlap_ || measure(b, past_next) > capacity_.max;
    };
    std::size_t i = from_level;
    if (i < line_levels_) {
      // Fitting is monotone in the position: the runs inside the chunk that fit are a tail of
      // them. The strongest level offering one is the weaker of the chunk's own level and the
      // largest count in that tail; its earliest run there is the start.
      const std::size_t a = runs_after(chunk.begin), b = runs_from(chunk.end);
      std::size_t lo = a, hi = b;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (too_big(runs_[mid].end))
          lo = mid + 1;
        else
          hi = mid;
      }
      if (lo < b) {
        const std::uint32_t c = std::min(maxima_.max_in(lo, b), levels_[i].breaks);
        return runs_[maxima_.first_at_least(lo, b, c)].end;
      }
      i = line_levels_;
    }
    for (; i < levels_.size(); ++i) {
      boundaries(levels_[i], chunk.begin, chunk.end, true, candidates_);
      auto it = std::partition_point(candidates_.begin(), candidates_.end(), too_big);
      if (it != candidates_.end()) return *it;
    }
    return chunk.end;
  }

  // The furthest code-point boundary x at which [p, x) measures at most `limit`.
  std::size_t fit_end(std::size_t p, std::uint64_t limit) {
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

  // The sentence, word, grapheme or code-point boundaries in (from, to], or in (from, to) when
  // `open_end`, in order.
  void boundaries(const Level& level, std::size_t from, std::size_t to, bool open_end, std::vector<std::size_t>& out) {
    out.clear();
    auto keep = [&](std::size_t b) { return b > from && (open_end ? b < to : b <= to); };
    if (level.kind == Kind::CodePoint) {
      charge(to - from);
      for (std::size_t b = from + 1; b <= to && b <= n_; ++b)
        if ((b == n_ || !continues(t_[b])) && keep(b)) out.push_back(b);
      return;
    }
    UBreakIterator* bi = iterator(level.kind);
    const std::size_t ws = window(level.kind, from, to);
    const std::size_t we = ws + window_size_;
    charge(window_size_);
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
      runs_.push_back({static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(breaks)});
      i = j;
    }
    charge(n_);
    maxima_.build(runs_);
    std::vector<std::uint32_t> counts;
    counts.reserve(runs_.size());
    for (const Run& r : runs_) counts.push_back(r.breaks);
    std::ranges::sort(counts, std::greater<>());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    for (std::uint32_t c : counts) levels_.push_back({Kind::LineBreaks, c});
    line_levels_ = levels_.size();
    levels_.push_back({Kind::Sentence});
    levels_.push_back({Kind::Word});
    levels_.push_back({Kind::Grapheme});
    levels_.push_back({Kind::CodePoint});
  }

  // Long stretches of white space, so that trimming jumps over them instead of walking them: a
  // measure of a slice that ends in a thousand line breaks would walk them every time.
  void find_gaps() {
    const auto* s = reinterpret_cast<const std::uint8_t*>(t_.data());
    const auto n = static_cast<std::int32_t>(n_);
    std::int32_t i = 0, white_from = -1;
    while (i < n) {
      const std::int32_t at = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (is_white(c)) {
        if (white_from < 0) white_from = at;
        continue;
      }
      if (white_from >= 0 && at - white_from >= gap_bytes)
        gaps_.push_back({static_cast<std::uint32_t>(white_from), static_cast<std::uint32_t>(at)});
      white_from = -1;
    }
    if (white_from >= 0 && n - white_from >= gap_bytes)
      gaps_.push_back({static_cast<std::uint32_t>(white_from), static_cast<std::uint32_t>(n)});
    charge(n_);
  }
  // The gap that holds byte x, if any.
  const Gap* gap_at(std::size_t x) const {
    auto it = std::ranges::upper_bound(gaps_, x, {}, [](const Gap& g) { return std::size_t{g.end}; });
    return it != gaps_.end() && it->begin <= x ? &*it : nullptr;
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
      charge(block_bytes);
    }
  }
  std::uint64_t units_before(std::size_t x) const {
    const std::size_t block = x / block_bytes;
    return block_units_[block] + units_in(block * block_bytes, x);
  }

  // What the sizer gives for the trimmed slice [a, b).
  std::uint64_t measure(std::size_t a, std::size_t b) {
    charge(2 * block_bytes);
    const Span s = trimmed(a, b);
    if (s.begin >= s.end) return 0;
    return units_before(s.end) - units_before(s.begin) + (joins_previous(s.begin, s.end) ? 1 : 0);
  }

  // [from, to) without the white space at its ends. White space is walked over, so its length
  // is charged.
  Span trimmed(std::size_t from, std::size_t to) {
    std::size_t walked = 0;
    const Span s = trim(from, to, walked);
    charge(walked + 16);
    return s;
  }
  Span trim(std::size_t from, std::size_t to, std::size_t& walked) const {
    const auto* s = reinterpret_cast<const std::uint8_t*>(t_.data());
    if (from < to) {
      if (const Gap* g = gap_at(from)) from = std::min<std::size_t>(g->end, to);
    }
    if (from < to) {
      if (const Gap* g = gap_at(to - 1)) to = std::max<std::size_t>(g->begin, from);
    }
    const std::size_t jumped_from = from, jumped_to = to;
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
    walked = (static_cast<std::size_t>(a) - jumped_from) + (jumped_to - static_cast<std::size_t>(b));
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
  }

  std::size_t skip_white(std::size_t a) { return trimmed(a, n_).begin; }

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
  const std::function<bool()>& stop_;
  std::uint64_t work_ = 0;
  std::uint64_t next_ask_ = split_work_quantum;
  static constexpr std::size_t none_ = static_cast<std::size_t>(-1);
  static constexpr std::size_t block_bytes = 128;
  std::vector<std::size_t> known_next_;  // the next boundary of each level after known_from_
  std::vector<std::size_t> known_from_;
  std::vector<std::uint64_t> block_units_;
  std::size_t window_size_ = 0;
  std::vector<Run> runs_;
  std::vector<Gap> gaps_;  // the stretches of white space of gap_bytes or more
  static constexpr std::int32_t gap_bytes = 32;
  RunMaxima maxima_;
  std::vector<Level> levels_;  // the line-break levels (most line breaks first), then the others
  std::size_t line_levels_ = 0;
  std::vector<std::size_t> candidates_;
  BreakIteratorPtr sentence_, word_, grapheme_;
  UText utext_ = UTEXT_INITIALIZER;
};

}  // namespace

bool TextSplitter::each(std::string_view text, const std::function<void(const Span&)>& take,
                        const std::function<bool()>& stop) const {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long to split");
  try {
    Cutter cutter(text, capacity_, overlap_, sizer_, stop);
    cutter.split(take);
    return true;
  } catch (const Stopped&) {
    return false;
  }
}

std::vector<Span> TextSplitter::split(std::string_view text, const std::function<bool()>& stop) const {
  std::vector<Span> out;
  each(text, [&](const Span& s) { out.push_back(s); }, stop);
  return out;
}

std::vector<std::string_view> TextSplitter::chunks(std::string_view text, const std::function<bool()>& stop) const {
  std::vector<std::string_view> out;
  each(text, [&](const Span& s) { out.push_back(text.substr(s.begin, s.end - s.begin)); }, stop);
  return out;
}

}  // namespace ovra::extract
