// ovra.parse_pdf(bytes, options): the text of each page as rows, all read before the first.
#include "runtime/host/hooks.hpp"
#include "options.hpp"
#include "pdf/parse.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/srf.hpp"
#include "extract/pdf/pdf_sandbox.hpp"
#include "runtime/threading/cpu_threads.hpp"

namespace ovra {

std::expected<std::vector<std::string>, PdfParsingError> parse_pdf_impl(std::span<const std::uint8_t> bytes,
                                                                        const PdfParseConfig& config) {
  // The pages are read in the sandbox process, over as many threads as the CPU budget allows.
  auto results = extract::structured_pdf_parse_sandboxed(bytes, runtime::threading::get_effective_thread_limit(),
                                                         [] { return runtime::host::cancel::is_canceled(); });
  if (!results) return std::unexpected(PdfParsingError{std::move(results.error())});
  return collect_page_texts(std::move(*results), config);
}

}  // namespace ovra

OVRA_SQL_FUNCTION(parse_pdf) {
  const std::string_view bytes = ovra::pg::varlena_view(PG_GETARG_DATUM(0));
  auto config = ovra::strict_from_json_text<ovra::PdfParseConfig, ovra::EmptyOptions::Default>(ovra::pg::text_arg(fcinfo, 1));
  if (!config) return std::unexpected(ovra::pg::ErrorValue(config.error()));

  auto texts = ovra::parse_pdf_impl(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), *config);
  ovra::pg::check_for_interrupts();  // a page loop cut short by a cancel ends here
  if (!texts) return std::unexpected(ovra::pg::ErrorValue(ovra::OVRAError(std::move(texts.error()))));

  ovra::pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < texts->size(); ++i) {
    Datum values[] = {Int64GetDatum(static_cast<std::int64_t>(i)), ovra::pg::text_result((*texts)[i])};
    const bool nulls[] = {false, false};
    out.put(values, nulls);
    ovra::pg::call([&] { pfree(DatumGetPointer(values[1])); });
  }
  return ovra::pg::Tuplestore::done();
}
