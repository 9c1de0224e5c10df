// ovra.pdf_to_image(bytes, options): one PNG or JPEG file per selected page, all made before the
// first row.
#include "runtime/host/hooks.hpp"
#include "options.hpp"
#include "pdf/render.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/srf.hpp"

OVRA_SQL_FUNCTION(pdf_to_image) {
  const std::string_view bytes = ovra::pg::varlena_view(PG_GETARG_DATUM(0));
  auto config = ovra::strict_from_json_text<ovra::Pdf2ImageConfig>(ovra::pg::text_arg(fcinfo, 1));
  if (!config) return std::unexpected(ovra::pg::ErrorValue(config.error()));

  auto images = ovra::render_pdf_to_images(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                           *config, [] { return ovra::runtime::host::cancel::is_canceled(); });
  ovra::pg::check_for_interrupts();  // a rendering killed by a cancel ends here
  if (!images) return std::unexpected(ovra::pg::ErrorValue(images.error()));

  ovra::pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < images->size(); ++i) {
    Datum values[] = {Int64GetDatum(static_cast<std::int64_t>(i)), ovra::pg::text_datum((*images)[i])};
    const bool nulls[] = {false, false};
    out.put(values, nulls);
    ovra::pg::call([&] { pfree(DatumGetPointer(values[1])); });
    (*images)[i] = std::string();  // a long document's files are not all held twice
  }
  return ovra::pg::Tuplestore::done();
}
