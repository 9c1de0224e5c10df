// HTML to lines of text: lexbor's HTML5 tree builder, then one pass over the tree that asks a
// decorator for every piece of markup.
//
// Layout:
// - white space collapses as under CSS `white-space: normal`, except in `pre` and `textarea`;
// - a block starts a new line; paragraphs, headings, quotes, `pre`, tables and outermost lists are
//   set apart by one blank line; `br` ends a line;
// - list items and quotes put their prefix in front of their first line; continuation lines and
//   nested lists are indented by the prefix's display width (a quote repeats its prefix instead);
// - ordered items count from `start` (default 1); an image's title text is its `alt`, else its
//   `title`; a link's target is the `href` of `a`;
// - a table cell is laid out on its own; columns are as wide as their widest line in display
//   width, separated by one space (borderless) or by "│" with a "─┼─" rule under a header row
//   (bordered);
// - struck-out text carries U+0336 after every character of non-zero display width;
// - no line is ever wrapped, every line ends with "\n";
// - `head`, `script`, `style` and `template` are not rendered.
//
// The walk keeps its own stack, so the depth of the document cannot exhaust the caller's stack,
// and the text is capped, so a small document whose indentation grows with its depth cannot
// exhaust memory.
#pragma once

#include "common/error/component_errors.hpp"
#include "extract/html/decorator.hpp"
#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ovra::html {

enum class TableLayout { Borderless, Bordered };

// The largest text a text value can hold.
inline constexpr std::size_t max_rendered_bytes = 0x3FFFFFFF - 4;

struct RenderOptions {
  TableLayout tables = TableLayout::Borderless;
  std::size_t max_bytes = max_rendered_bytes;
  // Polled between pieces of the input and of the walk; true ends the rendering early with
  // HtmlRenderError::Kind::Unknown (the caller reports its own cancel).
  std::function<bool()> canceled;
};

// `html` as UTF-8 text, rendered through `decorator`.
std::expected<std::string, HtmlRenderError> render(std::string_view html, Decorator& decorator,
                                                   const RenderOptions& options);

// Terminal columns of `text` (UTF-8): each code point's width, invalid bytes one column each.
std::size_t display_width(std::string_view text) noexcept;

}  // namespace ovra::html
