// HTML to plain text or Markdown: the options of parse_html and of the ParseHtml step, and the
// conversion both call for each text.
#pragma once

#include "common/json/record.hpp"
#include "error.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ovra {

enum class HtmlParseMethod { StructuredPlaintext, StructuredMarkdown };

inline auto json_enum(HtmlParseMethod) {
  return json::enumeration<HtmlParseMethod>("HtmlParseMethod",
                                            {{HtmlParseMethod::StructuredPlaintext, "StructuredPlaintext"},
                                             {HtmlParseMethod::StructuredMarkdown, "StructuredMarkdown"}});
}

struct HtmlParseConfig {
  HtmlParseMethod method = HtmlParseMethod::StructuredPlaintext;

  static auto json_record() { return json::record("HtmlParseConfig", json::field("method", &HtmlParseConfig::method)); }

  // Always with its key, the form pipelines store.
  json::Value to_json() const;

  bool operator==(const HtmlParseConfig&) const = default;
};

// `html` (UTF-8) as plain text (no markup, tables without borders) or Markdown (tables with
// "│"); `canceled`, when given, is polled and ends the work early.
std::expected<std::string, HtmlParseError> parse_html_impl(std::string_view html, HtmlParseMethod method,
                                                           const std::function<bool()>& canceled = {});

}  // namespace ovra
