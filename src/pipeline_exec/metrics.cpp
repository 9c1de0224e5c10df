// Pipeline metrics: the counting of one pipeline through the ovra_internal helpers, and the SQL
// function ovra.get_pipeline_metrics.
#include "pipeline_exec/metrics.hpp"

#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tables.hpp"

#include <charconv>
#include <format>
#include <limits>
#include <variant>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {

namespace {

// Column `column` of the single row of the last statement as bigint; none for NULL, another row
// count or a failed statement.
std::optional<std::int64_t> int8_at(const pg::Spi& spi, int rc, int column) {
  // The checks run in this order because a failed statement leaves no row to inspect. Each
  // rejected case gives none, which callers pass on as an unknown count and never as zero.
  if (rc != SPI_OK_SELECT || spi.rows() != 1 || spi.columns() < column) return std::nullopt;
  auto text = spi.text(0, column);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text has to be a number: "42" gives 42, while "42.5" stops at the point, so end
  // falls short of the text's end and the result is none. A value outside the 64-bit range sets ec
  // and gives none too.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The rows of a relation whose qualified, quoted name is `table`, by the helper that resolves the
// name to the relation before counting it.
std::optional<std::int64_t> row_count(pg::Spi& spi, const std::string& table) {
  // The name travels as a bound text parameter, so its quoting is resolved by the helper and it
  // never becomes part of the SQL text.
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(table)}};
  int rc = spi.execute("SELECT ovra_internal.get_table_row_count_safe($1)", params);
  return int8_at(spi, rc, 1);
}

// Both source kinds use this: the result is queued change events for a table source and known
// objects for a volume source. A pipeline whose state table name cannot be built gives a WARNING
// and none, so the remaining metrics are still counted.
std::optional<std::int64_t> state_table_rows(pg::Spi& spi, const std::string& schema, const Pipeline& pipeline) {
  auto table = state_table_qualified(schema, pipeline.id);
  if (!table) {
    pg::report(WARNING, ERRCODE_WARNING,
               std::format("Error counting rows for the state table of pipeline {}: {}", pipeline.name,
                           table.error().message()));
    return std::nullopt;
  }
  return row_count(spi, *table);
}

// Completed passes: the current run id less one. The row is read directly, so a pipeline whose row
// is gone shows no passes instead of failing every view that lists it.
std::optional<std::int64_t> completed_runs(pg::Spi& spi, const std::string& name) {
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(name)}};
  int rc = spi.execute(
      "SELECT s.current_run_id FROM ovra.pipeline_runtime_state s WHERE s.name OPERATOR(pg_catalog.=) $1", params);
  // No row is told apart from a failed or NULL read: only this case warns, and int8_at would
  // otherwise fold it silently into none.
  if (rc == SPI_OK_SELECT && spi.rows() == 0) {
    pg::report(WARNING, ERRCODE_WARNING, std::format("No pipeline_runtime_state entry found for \"{}\"", name));
    return std::nullopt;
  }
  auto run = int8_at(spi, rc, 1);
  // The smallest bigint is refused because subtracting one from it would overflow, which is
  // undefined for signed integers. A current_run_id of 1 gives 0 completed passes, and 4 gives 3.
  if (!run || *run == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return *run - 1;
}

}  // namespace

// The counts are gathered in c, which pipeline_status reads together with the mode, and are then
// copied to the result. A count that could not be read stays none without stopping the others.
PipelineMetrics pipeline_metrics(const std::string& name) {
  PipelineMetrics m;
  auto pipeline = Pipeline::get_by_name(name);
  if (!pipeline) {
    m.name = "UNKNOWN";
    m.auto_processing = "UNKNOWN";
    return m;
  }
  m.name = pipeline->name;
  m.auto_processing = std::string(to_string(pipeline->auto_processing));

  PipelineCounts c;
  // An empty source has nothing to count, so no SPI connection is opened. These counts are a known
  // zero, while count_known_objects and last_full_run_id stay none.
  if (std::holds_alternative<PipelineSourceEmpty>(pipeline->source)) {
    c.count_events = 0;
    c.count_source = 0;
    c.count_destination = 0;
    c.count_errors_record = 0;
    c.count_errors_pipeline = 0;
  } else {
    // One connection serves every count below. int8_at reads the last statement's result, so each
    // count has to be taken before the next execute.
    pg::Spi spi;
    if (const auto* table = std::get_if<PipelineSourceTable>(&pipeline->source)) {
      c.count_events = state_table_rows(spi, table->schema, *pipeline);
      c.count_source = row_count(spi, sql_qualified(table->schema, table->table));
    } else {
      // std::get cannot throw here, since the empty and table sources were handled above.
      const auto& volume = std::get<PipelineSourceVolume>(pipeline->source);
      c.count_known_objects = state_table_rows(spi, volume.schema, *pipeline);
      m.last_full_run_id = completed_runs(spi, pipeline->name);
    }

    // The pipeline id goes along with the table name so that the helper can count this pipeline's
    // rows alone. Any other destination leaves the count none.
    if (const auto* destination = std::get_if<PipelineDestinationTable>(&pipeline->destination)) {
      const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(sql_qualified(destination->schema, destination->table))},
                                     {INT4OID, Int32GetDatum(pipeline->id)}};
      int rc = spi.execute("SELECT ovra_internal.get_destination_row_count_safe($1, $2)", params);
      c.count_destination = int8_at(spi, rc, 1);
    }

    if (auto log = error_log_table(*pipeline)) {
      const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(*log)}};
      int rc = spi.execute("SELECT e.count_record, e.count_pipeline FROM ovra_internal.get_error_counts_safe($1) e",
                           params);
      c.count_errors_record = int8_at(spi, rc, 1);
      c.count_errors_pipeline = int8_at(spi, rc, 2);
      // One read: both counts or neither.
      if (!c.count_errors_record || !c.count_errors_pipeline) c.count_errors_record = c.count_errors_pipeline = std::nullopt;
    }
  }

  m.count_events = c.count_events;
  m.count_source = c.count_source;
  m.count_known_objects = c.count_known_objects;
  m.count_destination = c.count_destination;
  m.count_errors_record = c.count_errors_record;
  m.count_errors_pipeline = c.count_errors_pipeline;
  // The status comes from the very counts shown in the row, so the two cannot disagree through a
  // second read.
  m.status = pipeline_status(pipeline->auto_processing, c);
  return m;
}

}  // namespace ovra

OVRA_SQL_FUNCTION(get_pipeline_metrics_wrapper) {
  const ovra::PipelineMetrics m = ovra::pipeline_metrics(std::string(ovra::pg::text_arg(fcinfo, 0)));
  // The order here is the order of result columns 2 to 6, counted from zero; swapping two entries
  // would swap their values in SQL without any error.
  const std::optional<std::int64_t>* counts[] = {&m.count_events,      &m.count_source,
                                                 &m.count_known_objects, &m.last_full_run_id,
                                                 &m.count_destination};
  Datum values[10];
  bool nulls[10] = {};
  values[0] = ovra::pg::text_datum(m.name);
  values[1] = ovra::pg::text_datum(m.auto_processing);
  for (int i = 0; i < 5; ++i) {
    nulls[2 + i] = !counts[i]->has_value();
    // A NULL column still gets a defined Datum, and the optional is dereferenced only when it
    // holds a value.
    values[2 + i] = nulls[2 + i] ? Datum(0) : Int64GetDatum(**counts[i]);
  }
  values[7] = ovra::pg::text_datum(ovra::to_string(m.status));
  nulls[8] = !m.count_errors_record;
  values[8] = nulls[8] ? Datum(0) : Int64GetDatum(*m.count_errors_record);
  nulls[9] = !m.count_errors_pipeline;
  values[9] = nulls[9] ? Datum(0) : Int64GetDatum(*m.count_errors_pipeline);
  ovra::pg::Tuplestore out(fcinfo);
  out.put(values, nulls);
  return ovra::pg::Tuplestore::done();
}
