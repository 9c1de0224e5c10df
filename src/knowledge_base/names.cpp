// Pipeline names of a knowledge base's hits.
#include "knowledge_base/names.hpp"

#include "knowledge_base/kept_statement.hpp"
#include "knowledge_base/spi_arrays.hpp"
#include "pg/spi.hpp"
#include "pg/spi_row.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/registry_values.hpp"

#include <format>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra::knowledge_base {

// Ids without a registry row are simply absent from the result, which is no error; map_key_results
// gives them a label.
std::expected<PipelineNames, OVRAError> resolve_pipeline_names(std::span<const std::int32_t> pipeline_ids) {
  PipelineNames names;
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT4ARRAYOID, int4_array_datum(pipeline_ids)}};
  // Static, so that the plan prepared by the first call outlives this call's connection and serves
  // the later ones. The text and parameter type are fixed; only the array of ids changes.
  static KeptStatement names_of(
      "SELECT id, name::pg_catalog.text AS name FROM ovra.pipeline_registry WHERE id OPERATOR(pg_catalog.=) ANY ($1)",
      {INT4ARRAYOID});
  if (auto ok = names_of.execute(spi, params, catalog_sql::read_only_now()); !ok)
    return std::unexpected(std::move(ok.error()));
  // SPI_tuptable is a global that the next SPI statement replaces, so the result is captured right
  // after the execution.
  const pg::SpiTuples rows{SPI_tuptable, spi.rows()};
  auto read = spi.in_own_memory([&]() -> std::expected<void, OVRAError> {
    for (uint64 i = 0; i < rows.count; ++i) {
      // A column that can't be read ends the loop with its error, and the names gathered so far
      // are dropped.
      auto id = get_tuple_value<std::int32_t>(rows, i, "id");
      if (!id) return std::unexpected(std::move(id.error()));
      auto name = get_tuple_value<std::string>(rows, i, "name");
      if (!name) return std::unexpected(std::move(name.error()));
      names.insert_or_assign(*id, std::move(*name));
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return names;
}

// Takes the hits by value so that keys and part ids can be moved rather than copied. Names are
// copied, as several hits may share one pipeline: two hits of pipeline 3 both get "docs".
std::vector<KeyResult> map_key_results(std::vector<VectorSearchResult> hits, const PipelineNames& names) {
  std::vector<KeyResult> out;
  out.reserve(hits.size());
  for (auto& hit : hits) {
    auto name = names.find(hit.pipeline_id);
    out.push_back({std::move(hit.key), hit.distance, std::move(hit.part_ids),
                   name != names.end() ? name->second : std::format("pipeline_{}", hit.pipeline_id)});
  }
  return out;
}

}  // namespace ovra::knowledge_base
