// ovra.perform_ocr(input, options): the texts recognised in an image, as rows numbered from 0.
#include "ocr/ocr.hpp"
#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "pg/srf.hpp"

OVRA_SQL_FUNCTION(perform_ocr) {
  const std::string_view bytes = ovra::pg::varlena_view(PG_GETARG_DATUM(0));
  auto config = ovra::strict_from_json_text<ovra::PerformOcrConfig>(ovra::pg::text_arg(fcinfo, 1));
  if (!config) return std::unexpected(ovra::pg::ErrorValue(config.error()));
  if (auto valid = config->validate_model(); !valid) return std::unexpected(ovra::pg::ErrorValue(valid.error()));
  auto texts = ovra::perform_ocr_impl(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), config->model);
  // A cancel comes back from the adapter as its error once the cache is released: raise the cancel.
  ovra::pg::check_for_interrupts();
  if (!texts) return std::unexpected(ovra::pg::ErrorValue(texts.error()));

  ovra::pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < texts->size(); ++i) {
    Datum values[] = {Int64GetDatum(static_cast<std::int64_t>(i)), ovra::pg::text_result((*texts)[i])};
    const bool nulls[] = {false, false};
    out.put(values, nulls);
    ovra::pg::call([&] { pfree(DatumGetPointer(values[1])); });
  }
  return ovra::pg::Tuplestore::done();
}
