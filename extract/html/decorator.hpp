// What the HTML renderer writes around and in front of things: the plain decorator writes nothing
// (an image shows as its title text), MarkdownDecorator writes Markdown.
#pragma once

#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::html {

// The renderer asks for a start string on entering an element and for the matching end string on
// leaving it, and appends both to the current line. An empty string is skipped altogether: it
// neither begins a line nor brings out a waiting blank line or space.
class Decorator {
 public:
  virtual ~Decorator() = default;

  virtual std::string link_start(std::string_view target) = 0;
  // Gets no target, so an implementation that writes it here must remember it from link_start. The
  // renderer calls this only for links that had an href.
  virtual std::string link_end() = 0;
  virtual std::string emphasis_start() = 0;
  virtual std::string emphasis_end() = 0;
  virtual std::string strong_start() = 0;
  virtual std::string strong_end() = 0;
  virtual std::string strikeout_start() = 0;
  virtual std::string strikeout_end() = 0;
  // Not asked for inside preformatted blocks.
  virtual std::string code_start() = 0;
  virtual std::string code_end() = 0;
  // The title is the image's alt text or, when that is empty, its title attribute; both may be
  // empty.
  virtual std::string image(std::string_view source, std::string_view title) = 0;
  virtual std::string header_prefix(unsigned level) = 0;
  // Repeated on each line of the quote; blank lines get it without trailing spaces.
  virtual std::string quote_prefix() = 0;
  virtual std::string unordered_item_prefix() = 0;
  // Goes before the item's first line only. Later lines are indented by its display width, so "10.
  // " gives four spaces.
  virtual std::string ordered_item_prefix(std::int64_t number) = 0;

  // A fresh decorator for a block laid out on its own (a table cell).
  virtual std::unique_ptr<Decorator> sub_block() = 0;
  // Extra lines after the document, given the link targets collected on the way.
  virtual std::vector<std::string> finalise(std::vector<std::string> links) = 0;
};

class PlainDecorator final : public Decorator {
 public:
  std::string link_start(std::string_view) override { return {}; }
  std::string link_end() override { return {}; }
  std::string emphasis_start() override { return {}; }
  std::string emphasis_end() override { return {}; }
  std::string strong_start() override { return {}; }
  std::string strong_end() override { return {}; }
  std::string strikeout_start() override { return {}; }
  std::string strikeout_end() override { return {}; }
  std::string code_start() override { return {}; }
  std::string code_end() override { return {}; }
  // With an empty title the image leaves no trace in the text.
  std::string image(std::string_view, std::string_view title) override { return std::string(title); }
  std::string header_prefix(unsigned) override { return {}; }
  std::string quote_prefix() override { return {}; }
  std::string unordered_item_prefix() override { return {}; }
  std::string ordered_item_prefix(std::int64_t) override { return {}; }
  std::unique_ptr<Decorator> sub_block() override { return std::make_unique<PlainDecorator>(); }
  std::vector<std::string> finalise(std::vector<std::string>) override { return {}; }
};

class MarkdownDecorator final : public Decorator {
 public:
  MarkdownDecorator() = default;

  std::string link_start(std::string_view target) override;
  std::string link_end() override;
  std::string emphasis_start() override { return "*"; }
  std::string emphasis_end() override { return "*"; }
  std::string strong_start() override { return "**"; }
  std::string strong_end() override { return "**"; }
  // No marker: the renderer's strike-through overlay marks the text itself.
  std::string strikeout_start() override { return {}; }
  std::string strikeout_end() override { return {}; }
  std::string code_start() override { return "`"; }
  std::string code_end() override { return "`"; }
  std::string image(std::string_view source, std::string_view title) override;
  // Level 3 gives "### "; the renderer passes 1 to 6.
  std::string header_prefix(unsigned level) override { return std::string(level, '#') + ' '; }
  std::string quote_prefix() override { return "> "; }
  std::string unordered_item_prefix() override { return "* "; }
  std::string ordered_item_prefix(std::int64_t number) override;
  // A new object has its own open_link_, so links in a cell cannot overwrite the target of a link
  // open around the table.
  std::unique_ptr<Decorator> sub_block() override { return std::make_unique<MarkdownDecorator>(); }
  // Nothing to add, since link_end has already written each target inline.
  std::vector<std::string> finalise(std::vector<std::string>) override { return {}; }

 private:
  // An owned copy, since the view given to link_start need not live until link_end.
  std::string open_link_;
};

}  // namespace ovra::html
