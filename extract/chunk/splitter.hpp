// The text splitter: cuts a text into chunks of a bounded size at the strongest boundaries that
// allow it, and hands back offsets into the text, never copies.
//
// Sizes are measured by a DynamicSizer on the chunk as returned, that is with Unicode White_Space
// trimmed from both ends. Boundary kinds, strongest first:
//   1. runs of line breaks, a run of more line breaks being stronger than a shorter one (CR LF
//      counts as one line break; spaces and TABs between line breaks stay inside the run, so a
//      blank line holding spaces still separates paragraphs); a run's boundary is its end;
//   2. sentence, 3. word, 4. grapheme-cluster boundaries (ICU's break iterators, root locale);
//   5. code points.
// The end of the text is a boundary of every kind.
//
// How one chunk is made, from a start position p (the first non-white-space character at or after
// the previous cut):
//   - E is the furthest position at which the chunk [p, E) still measures at most `max`;
//   - the chunk's kind is the strongest kind that has a boundary in (p, E] (after the previous
//     chunk's end, when the chunk starts inside it);
//   - among that kind's boundaries there, the chunk ends at the last one whose chunk measures at
//     most `desired`; when even the first one measures more, at the first one (which still fits
//     `max`). So a chunk grows past `desired` only to keep a piece of its kind whole.
// Overlap (when above 0): the next chunk starts at the earliest boundary inside the chunk just made
// from which the rest of that chunk measures at most the overlap and from which a chunk reaching
// the next character after it still measures at most `max` (white space between the two counts as
// characters). Boundaries are sought from the chunk's own kind down to code points, and the
// strongest kind offering one wins. When none qualifies (a chunk of one code point, or a gap of
// white space wider than the room left), the next chunk starts after the chunk just made. A chunk
// that starts inside the previous one ends only at boundaries past the previous chunk's end.
//
// Line-break runs are kept with the largest count over ranges of them, so the strongest run that
// fits, and the first or last run of a level, are found in logarithmic time whatever the number
// of distinct run lengths. Sentence, word and grapheme boundaries are found in windows around the place in question (with a
// margin of context on each side), and the next boundary of each kind is remembered until a chunk
// starts past it, so no text is scanned again and again whatever the capacity. Break rules that
// look further than the margin may place a boundary differently from an analysis of the whole
// text; that only changes where a cut falls, never the properties above. Sizes of slices come from
// unit counts remembered per block of the text, so measuring a candidate does not rescan it.
#pragma once

#include "extract/chunk/sizer.hpp"
#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace ovra::extract {

struct Capacity {
  std::uint64_t desired;
  std::uint64_t max;  // at least desired
};

// The work (roughly, bytes examined) between two questions to a split's stop.
inline constexpr std::uint64_t split_work_quantum = std::uint64_t{1} << 18;

// The kinds of boundary, strongest first.
enum class BoundaryKind : std::uint8_t { LineBreaks, Sentence, Word, Grapheme, CodePoint };

// A chunk as byte offsets into the text it was cut from, with the boundary it was cut at (`cut`,
// before trimming) and that boundary's kind.
struct Span {
  std::size_t begin;
  std::size_t end;
  std::size_t cut = 0;
  BoundaryKind kind = BoundaryKind::CodePoint;
};

class TextSplitter {
 public:
  // Expects 0 < desired <= max and overlap < desired; the option readers check these first.
  TextSplitter(Capacity capacity, std::uint64_t overlap, DynamicSizer sizer) noexcept
      : capacity_(capacity), overlap_(overlap), sizer_(sizer) {}

  // Hands the chunks to `take` in text order as they are cut: non-empty, trimmed, their ends
  // strictly increasing. `stop`, when given, is asked once per split_work_quantum of work
  // done, however few chunks that makes; once it answers true the split ends and
  // each returns false, and the caller reports the stop.
  bool each(std::string_view text, const std::function<void(const Span&)>& take,
            const std::function<bool()>& stop = {}) const;
  // The chunks as a list: the ones cut before a stop.
  std::vector<Span> split(std::string_view text, const std::function<bool()>& stop = {}) const;
  // The same chunks as views of `text`.
  std::vector<std::string_view> chunks(std::string_view text, const std::function<bool()>& stop = {}) const;

  Capacity capacity() const noexcept { return capacity_; }
  std::uint64_t overlap() const noexcept { return overlap_; }
  const DynamicSizer& sizer() const noexcept { return sizer_; }

 private:
  Capacity capacity_;
  std::uint64_t overlap_;
  DynamicSizer sizer_;
};

}  // namespace ovra::extract
