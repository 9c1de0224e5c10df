// ovra.chunk_text(input, options): the chunks of a text as rows, all computed before the first.
#include "chunk/chunker.hpp"
#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"

#include "runtime/host/hooks.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/srf.hpp"

OVRA_SQL_FUNCTION(chunk_text) {
  const std::string_view input = ovra::pg::text_arg(fcinfo, 0);
  auto options = ovra::pg::json_to_value(PG_GETARG_DATUM(1));
  if (!options) return std::unexpected(ovra::pg::ErrorValue(ovra::OVRAError(std::move(options.error()))));
  auto config = ovra::strict_from_value<ovra::ChunkTextConfig>(*options);
  if (!config) return std::unexpected(ovra::pg::ErrorValue(config.error()));
  if (message_level_is_interesting(DEBUG1)) {
    const std::string rendered = config->debug();
    ovra::pg::call([&] { ereport(DEBUG1, errmsg("ChunkTextConfig = %s", rendered.c_str())); });
  }
  auto chunker = ovra::ChunkTextImpl::create(*config);
  if (!chunker) return std::unexpected(ovra::pg::ErrorValue(chunker.error()));
  const auto chunks = chunker->chunk(input, [] { return ovra::runtime::host::cancel::is_canceled(); });
  ovra::pg::check_for_interrupts();  // a split cut short by a cancel ends here

  ovra::pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Millions of small chunks take seconds to store: a cancel must not wait for the last one.
    if (i % 4096 == 0) ovra::pg::check_for_interrupts();
    Datum values[] = {Int64GetDatum(static_cast<std::int64_t>(i)), ovra::pg::text_datum(chunks[i])};
    const bool nulls[] = {false, false};
    out.put(values, nulls);
    ovra::pg::call([&] { pfree(DatumGetPointer(values[1])); });
  }
  return ovra::pg::Tuplestore::done();
}
