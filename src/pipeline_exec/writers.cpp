// Destination writers over SPI and the volume layer.
#include "pipeline_exec/writers.hpp"

#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/saved_plans.hpp"
#include "pg/spi.hpp"
#include "pipeline_exec/sql_values.hpp"
#include "volumes/volumes.hpp"

#include <format>
#include <string>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {

namespace {

using pipeline_exec::float4_array;
using pipeline_exec::int8_array;
using pipeline_exec::qualified_name;

// SPI reports failure as a negative code, so any code from zero up passes here, whichever
// statement ran.
std::expected<void, OVRAError> spi_status(int rc) {
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

// Inserts or replaces the one value of an item. ON CONFLICT needs a unique index on exactly
// (source_id, part_ids) in the destination table; without it the server rejects the statement.
std::expected<void, OVRAError> upsert_value(const PipelineDestinationTable& table, const EnvelopeId& item,
                                            std::string_view value, Oid value_type) {
  // A table name cannot be a bound parameter, so it is written into the text, quoted and
  // schema-qualified, while the values stay parameters.
  std::string sql = std::format(
      "INSERT INTO {} (source_id, part_ids, value) VALUES ($1, $2, $3) "
      "ON CONFLICT (source_id, part_ids) DO UPDATE SET value = EXCLUDED.value",
      qualified_name(table.schema, table.table));
  pg::Spi spi;
  // text_datum also serves BYTEAOID: text and bytea share the same length-prefixed layout, so only
  // the type given beside the datum differs.
  const pg::SpiParam params[] = {
      {TEXTOID, pg::text_datum(item.source_id)},
      {INT8ARRAYOID, int8_array(item.part_ids)},
      {value_type, pg::text_datum(value)},
  };
  return spi_status(pg::execute_saved(spi, sql, params));
}

// The object's key is built from source_id and part_ids alone, the same pair that keys a row in a
// table destination.
std::expected<void, OVRAError> write_object(const PipelineDestinationVolume& volume, const EnvelopeId& item,
                                            std::string_view content) {
  auto written = volumes::write_volume_data(volumes::VolumeName{volume.schema, volume.volume},
                                            generate_volume_key(item.source_id, item.part_ids), content);
  if (!written) return std::unexpected(OVRAError(std::move(written.error())));
  return {};
}

}  // namespace

std::expected<void, OVRAError> upsert_destination_value_text(const PipelineDestination& destination,
                                                            const EnvelopeId& item, std::string_view text) {
  if (const auto* table = std::get_if<PipelineDestinationTable>(&destination))
    return upsert_value(*table, item, text, TEXTOID);
  if (const auto* volume = std::get_if<PipelineDestinationVolume>(&destination)) {
    std::string content;
    // One allocation holds the text and its line feed: a text of 5 bytes gives an object of 6, and
    // an empty text an object of 1.
    content.reserve(text.size() + 1);
    content.append(text);
    content += '\n';
    return write_object(*volume, item, content);
  }
  // Reached when the destination holds neither a table nor a volume.
  return std::unexpected(OVRAError(error::Generic{"Cannot upsert to empty destination"}));
}

std::expected<void, OVRAError> upsert_destination_value_bytes(const PipelineDestination& destination,
                                                             const EnvelopeId& item, std::string_view bytes) {
  if (const auto* table = std::get_if<PipelineDestinationTable>(&destination))
    return upsert_value(*table, item, bytes, BYTEAOID);
  if (const auto* volume = std::get_if<PipelineDestinationVolume>(&destination))
    return write_object(*volume, item, bytes);
  return std::unexpected(OVRAError(error::Generic{"Cannot handle empty pipeline destinatiion"}));
}

// Only a table destination can take vectors. Items are written one by one and the first failure
// ends the loop; rows written before it are left for the caller's transaction to keep or undo.
std::expected<void, OVRAError> upsert_embeddings(const PipelineDestination& destination, std::int32_t pipeline_id,
                                                 std::int16_t step,
                                                 std::span<const std::pair<EnvelopeId, FloatVector>> items,
                                                 std::int32_t row_pipeline_id) {
  const auto* table = std::get_if<PipelineDestinationTable>(&destination);
  // Tested before the empty batch, so a volume or empty destination is an error even when there is
  // nothing to write.
  if (!table) {
    std::string kind = std::holds_alternative<PipelineDestinationVolume>(destination) ? "Volume" : "Empty";
    return std::unexpected(OVRAError(error::UnsupportedDestination{"Embeddings", std::move(kind), pipeline_id, step}));
  }
  if (items.empty()) return {};
  // pipeline_id is part of the conflict key, so rows of two pipelines for the same item stand side
  // by side in one table.
  std::string sql = std::format(
      "INSERT INTO {} (pipeline_id, source_id, part_ids, value) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (pipeline_id, source_id, part_ids) DO UPDATE SET value = EXCLUDED.value",
      qualified_name(table->schema, table->table));
  pg::Spi spi;
  // Each item's parameters live only for its own execution.
  pipeline_exec::ScratchContext scratch;
  for (const auto& [id, vector] : items) {
    // A single-row insert may never reach the executor's own checks.
    pg::check_for_interrupts();
    // Frees the previous item's datums before this item's are built, so memory follows the largest
    // item and not the whole batch.
    scratch.reset();
    auto in_scratch = scratch.enter();
    const pg::SpiParam params[] = {
        {INT4OID, Int32GetDatum(row_pipeline_id)},
        {TEXTOID, pg::text_datum(id.source_id)},
        {INT8ARRAYOID, int8_array(id.part_ids)},
        {FLOAT4ARRAYOID, float4_array(vector)},
    };
    if (auto ok = spi_status(pg::execute_saved(spi, sql, params)); !ok) return ok;
  }
  return {};
}

// Looks the column up in the catalog by schema and table name, passed as plain unquoted data. The
// operators are written with their schema so that the search_path cannot change which ones are
// used.
std::expected<std::optional<std::int32_t>, OVRAError> vector_column_dimension(const PipelineDestination& destination) {
  const auto* table = std::get_if<PipelineDestinationTable>(&destination);
  if (!table) return std::optional<std::int32_t>{};
  pg::Spi spi;
  const pg::SpiParam params[] = {
      {TEXTOID, pg::text_datum(table->schema)},
      {TEXTOID, pg::text_datum(table->table)},
  };
  // Asked once per batch: the plan is kept.
  int rc = pg::execute_saved(
      spi,
      "SELECT a.atttypmod FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
      "WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2 "
      "AND a.attname OPERATOR(pg_catalog.=) 'value' AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped",
      params, true, 1);
  if (auto ok = spi_status(rc); !ok) return std::unexpected(std::move(ok.error()));
  // An unknown table, or one without a live `value` column, gives no dimension instead of an
  // error.
  if (spi.rows() == 0) return std::optional<std::int32_t>{};
  auto text = spi.text(0, 1);
  if (!text) return std::optional<std::int32_t>{};
  // The type modifier arrives as decimal text: a column declared vector(768) gives "768" and so
  // 768, a plain vector gives "-1" and so none.
  std::int32_t typmod = std::stoi(*text);
  // pgvector keeps the dimension itself as the type modifier; -1 declares none.
  if (typmod < 0) return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>{typmod};
}

}  // namespace ovra
