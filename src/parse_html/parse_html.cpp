/*
 * Turns HTML into text with one shared renderer, where the chosen method decides the decorator and
 * the table layout.
 */
#include "parse_html/parse_html.hpp"

#include "extract/html/render.hpp"

namespace ovra {

json::Value HtmlParseConfig::to_json() const { return json::to_value(*this); }

std::expected<std::string, HtmlParseError> parse_html_impl(std::string_view html, HtmlParseMethod method,
                                                           const std::function<bool()>& canceled) {
  html::RenderOptions options;
  options.canceled = canceled;
  std::expected<std::string, HtmlRenderError> text;
  if (method == HtmlParseMethod::StructuredMarkdown) {
    html::MarkdownDecorator markdown;
    // Set for Markdown only; plain text keeps the layout that RenderOptions starts with.
    options.tables = html::TableLayout::Bordered;
    text = html::render(html, markdown, options);
  } else {
    html::PlainDecorator plain;
    text = html::render(html, plain, options);
  }
  // The renderer's error is wrapped in HtmlParseError, the type callers expect.
  if (!text) return std::unexpected(HtmlParseError{text.error()});
  return std::move(*text);
}

}  // namespace ovra
