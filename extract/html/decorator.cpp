/*
 * Builds the Markdown strings that depend on an argument; a link's target is kept from its opening
 * bracket until the link ends, because Markdown puts it last.
 */
#include "extract/html/decorator.hpp"

#include <format>

namespace ovra::html {

std::string MarkdownDecorator::link_start(std::string_view target) {
  open_link_ = target;
  return "[";
}

std::string MarkdownDecorator::link_end() {
  std::string out = std::format("]({})", open_link_);
  // Empty again, so no target outlives its link.
  open_link_.clear();
  return out;
}

std::string MarkdownDecorator::image(std::string_view source, std::string_view title) {
  return std::format("![{}]({})", title, source);
}

std::string MarkdownDecorator::ordered_item_prefix(std::int64_t number) { return std::format("{}. ", number); }

}  // namespace ovra::html
