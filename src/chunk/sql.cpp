// ovra.chunk_text(input, options): the chunks of a text as rows, all computed before the first.
#include "chunk/chunker.hpp"
#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"

#include "runtime/host/hooks.hpp"
#include "pg/report.hpp"
#include "pg/srf.hpp"

OVRA_SQL_FUNCTION(chunk_text) {
  const std::string_view input = ovra::pg::text_arg(fcinfo, 0);
  auto config = ovra::strict_from_json_text<ovra::ChunkTextConfig>(ovra::pg::text_arg(fcinfo, 1));
  if (!config) return std::unexpected(ovra::pg::ErrorValue(config.error()));
  if (message_level_is_interesting(DEBUG1)) {
    const std::string rendered = config->debug();
    ovra::pg::call([&] { ereport(DEBUG1, errmsg("ChunkTextConfig = %s", rendered.c_str())); });
  }
  auto chunker = ovra::ChunkTextImpl::create(*config);
  if (!chunker) return std::unexpected(ovra::pg::ErrorValue(chunker.error()));
  // Each chunk goes to the tuplestore as it is cut, which keeps it within work_mem (spilling beyond),
  // so millions of small chunks are held once, not as a list besides.
  ovra::pg::Tuplestore out(fcinfo);
  std::int64_t part = 0;
  chunker->each(
      input,
      [&](std::string_view chunk) {
        Datum values[] = {Int64GetDatum(part++), ovra::pg::text_datum(chunk)};
        const bool nulls[] = {false, false};
        out.put(values, nulls);
        ovra::pg::call([&] { pfree(DatumGetPointer(values[1])); });
      },
      [] { return ovra::runtime::host::cancel::is_canceled(); });
  ovra::pg::check_for_interrupts();  // a split cut short by a cancel ends here
  return ovra::pg::Tuplestore::done();
}
