// ovra.parse_html(html, options): the document as plain text or Markdown.
#include "options.hpp"
#include "parse_html/parse_html.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"

#include "runtime/host/hooks.hpp"

OVRA_SQL_FUNCTION(parse_html) {
  const std::string_view html = ovra::pg::text_arg(fcinfo, 0);
  auto config = ovra::strict_from_json_text<ovra::HtmlParseConfig>(ovra::pg::text_arg(fcinfo, 1));
  if (!config) return std::unexpected(ovra::pg::ErrorValue(config.error()));
  auto text = ovra::parse_html_impl(html, config->method, [] { return ovra::runtime::host::cancel::is_canceled(); });
  ovra::pg::check_for_interrupts();  // a rendering cut short by a cancel ends here
  if (!text) return std::unexpected(ovra::pg::ErrorValue(ovra::OVRAError(std::move(text.error()))));
  return ovra::pg::text_result(*text);
}
