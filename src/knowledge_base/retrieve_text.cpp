// Text retrieval over a knowledge base, and its SQL entry points: each hit of the search comes back
// with the source value it was made from and the values its pipeline's intermediate steps stored.
#include "knowledge_base/retrieve_text.hpp"

#include "knowledge_base/kept_definitions.hpp"
#include "knowledge_base/retriever.hpp"
#include "knowledge_base/search.hpp"
#include "common/text/encoding.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/saved_plans.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_exec/sql_values.hpp"
#include "sql_utility.hpp"
#include "volumes/volumes.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <compare>
#include <format>
#include <unordered_map>

extern "C" {
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
}

namespace ovra::knowledge_base {
namespace {

bool tracing() { return message_level_is_interesting(DEBUG1); }

void trace(const std::string& text) { pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION, text); }

// Whether the first step of a table pipeline reads its source as text.
bool first_step_reads_text(const PipelineStepOperationConfig& config) {
  return std::visit(
      [](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PdfParseConfig> || std::is_same_v<C, Pdf2ImageConfig> ||
                      std::is_same_v<C, PerformOcrConfig>)
          return false;
        else if constexpr (std::is_same_v<C, KnowledgeBaseEmbeddingConfig>)
          return c.data_format == PipelineDataFormat::Text;
        else
          return true;
      },
      config.variant());
}

// A pipeline as text retrieval reads it, kept per process between calls (see kept_definitions.hpp):
// loading a definition (its registry row, its steps, the source's key type) costs more than the
// lookups of a whole group of hits.
struct LoadedPipeline {
  Oid role = InvalidOid;  // the role it was read as
  Pipeline pipeline;
  bool table_reads_text = false;  // a Table source whose first step reads text
  std::string value_sql;          // for a Table source that holds text
  std::vector<IntermediateStepQueryMetadata> destinations;
  std::vector<std::string> destination_tables;  // quoted, as the results name them
  std::vector<std::string> intermediate_sql;    // one statement per destination
};

// A Table source's relation and the type of its key column, as the value statement casts keys.
constexpr const char* source_key_type =
    "SELECT a.attrelid, pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a"
    " WHERE a.attrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass(pg_catalog.quote_ident($1)"
    "   OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident($2))"
    " AND a.attname OPERATOR(pg_catalog.=) $3 AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped";

constexpr std::size_t loaded_pipeline_limit = 64;

std::expected<void, OVRAError> spi_status(int rc) {
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

// The statements of a loaded pipeline. The source value of each key of $1, and each intermediate
// table's values for each (key, part-id prefix) pair of $1 and $2, come back numbered by the
// pair's position (from 1), so that one statement serves a whole group of hits and keys compare
// as the column's type (a key cast to it: integer, uuid or date keys use the column's index). A
// column whose type cannot be found leaves the key as text (bigint for a column known to be an
// integer), and the statement then reports what is wrong.
void write_statements(LoadedPipeline& loaded, const std::optional<std::string>& key_type) {
  const Pipeline& pipeline = loaded.pipeline;
  if (const auto* table = std::get_if<PipelineSourceTable>(&pipeline.source); table && loaded.table_reads_text) {
    const std::string type = key_type ? *key_type : table->key_is_integer ? "pg_catalog.int8" : "pg_catalog.text";
    loaded.value_sql = std::format(
        "SELECT k.i, d.{}::pg_catalog.text AS value"
        " FROM pg_catalog.unnest($1::pg_catalog.text[]) WITH ORDINALITY k(key, i)"
        " JOIN {} d ON d.{} = k.key::{}",
        catalog_sql::quote_ident(table->data_column), catalog_sql::quote_qualified(table->schema, table->table),
        catalog_sql::quote_ident(table->key_column), type);
  }
  for (const auto& step : loaded.destinations) {
    std::string name = catalog_sql::quote_qualified(step.destination_schema, step.destination_table);
    loaded.intermediate_sql.push_back(std::format(
        "SELECT k.i, t.{}::pg_catalog.text AS value"
        " FROM ROWS FROM (pg_catalog.unnest($1::pg_catalog.text[]), pg_catalog.unnest($2::pg_catalog.text[]))"
        " WITH ORDINALITY k(source_id, parts, i)"
        " JOIN {} t ON t.source_id OPERATOR(pg_catalog.=) k.source_id"
        " AND t.part_ids OPERATOR(pg_catalog.=) k.parts::pg_catalog.int8[]"
        " ORDER BY k.i",
        catalog_sql::quote_ident(step.destination_data_column), name));
    loaded.destination_tables.push_back(std::move(name));
  }
}

using Loaded = std::shared_ptr<const LoadedPipeline>;

std::unordered_map<std::int32_t, Loaded>& loaded_pipelines() {
  static std::unordered_map<std::int32_t, Loaded> loaded;
  return loaded;
}

void clear_loaded_pipelines() { loaded_pipelines().clear(); }

std::expected<Loaded, OVRAError> load_pipeline(pg::Spi& spi, std::int32_t id) {
  on_definitions_changed(clear_loaded_pipelines);
  receive_changes();
  auto& loaded = loaded_pipelines();
  const Oid role = pg::call([] { return GetUserId(); });
  if (auto found = loaded.find(id); found != loaded.end() && found->second->role == role) return found->second;
  loaded.erase(id);
  DefinitionLoad load;
  // A pipeline this role cannot see, or one gone meanwhile, fails here as it always did.
  auto pipeline = Pipeline::get_by_id(id);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  LoadedPipeline entry{role, std::move(*pipeline), false, {}, {}, {}, {}};
  std::optional<std::string> key_type;
  Oid source = InvalidOid;
  bool keep = true;
  if (const auto* table = std::get_if<PipelineSourceTable>(&entry.pipeline.source)) {
    auto steps = Pipeline::get_first_and_last_steps(entry.pipeline.name);
    if (!steps) return std::unexpected(std::move(steps.error()));
    entry.table_reads_text = first_step_reads_text(steps->first.config);
    const pg::SpiParam params[] = {catalog_sql::text_param(table->schema), catalog_sql::text_param(table->table),
                                   catalog_sql::text_param(table->key_column)};
    if (auto ok = spi_status(pg::execute_saved(spi, source_key_type, params, true, 1)); !ok)
      return std::unexpected(std::move(ok.error()));
    if (spi.rows() == 1) {
      bool null = false;
      source = DatumGetObjectId(pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &null); }));
      key_type = spi.text(0, 2);
    }
    if (SPI_tuptable) SPI_freetuptable(SPI_tuptable);
    // A source table not there yet would give no invalidation when it comes: read it again next time.
    keep = OidIsValid(source) && key_type;
  }
  auto destinations = Pipeline::get_intermediate_destinations(id);
  if (!destinations) return std::unexpected(std::move(destinations.error()));
  entry.destinations = std::move(*destinations);
  write_statements(entry, key_type);
  auto shared = std::make_shared<const LoadedPipeline>(std::move(entry));
  if (!keep) return shared;
  watch_relation(source);
  if (!load.may_keep()) return shared;
  if (loaded.size() >= loaded_pipeline_limit) loaded.clear();
  loaded[id] = shared;
  return shared;
}

std::expected<bool, OVRAError> pipeline_source_contains_text(const LoadedPipeline& loaded) {
  const Pipeline& pipeline = loaded.pipeline;
  if (std::holds_alternative<PipelineSourceTable>(pipeline.source)) return loaded.table_reads_text;
  if (const auto* volume = std::get_if<PipelineSourceVolume>(&pipeline.source)) {
    const pg::SpiParam args[] = {catalog_sql::text_param(volume->schema), catalog_sql::text_param(volume->volume)};
    auto format = spi_get_one_with_args_readonly<std::string>(
        "SELECT ovra.get_volume_data_format($1, $2)::pg_catalog.text", args);
    if (!format) return std::unexpected(OVRAError(std::move(format.error())));
    if (!*format)
      return std::unexpected(
          OVRAError(error::MissingValue{std::format("data format for volume {}.{}", volume->schema, volume->volume)}));
    auto parsed = parse_label<PipelineDataFormat>(**format);
    if (!parsed) return std::unexpected(OVRAError(error::StringParse{"data_format", "Matching variant not found"}));
    return *parsed == PipelineDataFormat::Text;
  }
  if (tracing()) trace(std::format("ovra: pipeline {} has no source; retrieve_text.value will be NULL", pipeline.id));
  return false;
}

// The position (from 1) a result row names in column 1.
std::size_t row_position(const pg::Spi& spi, uint64 row) {
  const auto text = spi.text(row, 1);
  std::size_t out = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), out).ec != std::errc() || out == 0)
    throw std::logic_error("a retrieval statement returned no position");
  return out;
}

// The source values of a group's hits, in the order of the hits; none for a table row that is no
// longer there (counted in `missing`).
std::expected<std::vector<std::optional<std::string>>, OVRAError> read_values(
    pg::Spi& spi, const LoadedPipeline& loaded, std::span<const VectorSearchResult* const> hits,
    std::uint64_t& missing) {
  std::vector<std::optional<std::string>> out(hits.size());
  if (!loaded.value_sql.empty()) {
    // Each key once: a source row chunked into many hits is read once.
    std::vector<std::string_view> keys;
    std::unordered_map<std::string_view, std::size_t> position;
    for (const auto* hit : hits)
      if (position.try_emplace(hit->key, keys.size() + 1).second) keys.push_back(hit->key);
    const pg::SpiParam params[] = {{TEXTARRAYOID, pipeline_exec::text_array(std::span<const std::string_view>(keys))}};
    if (auto ok = spi_status(pg::execute_saved(spi, loaded.value_sql, params, true)); !ok)
      return std::unexpected(std::move(ok.error()));
    std::vector<std::optional<std::string>> by_key(keys.size());
    std::vector<bool> found(keys.size(), false);
    for (uint64 r = 0; r < spi.rows(); ++r) {
      const std::size_t i = row_position(spi, r);
      if (i > keys.size()) throw std::logic_error("a retrieval statement returned a position out of range");
      if (found[i - 1]) continue;  // a key column without a unique index: its first row
      found[i - 1] = true;
      by_key[i - 1] = spi.text(r, 2).value_or("");
    }
    if (SPI_tuptable) SPI_freetuptable(SPI_tuptable);
    for (std::size_t h = 0; h < hits.size(); ++h) {
      const std::size_t k = position[hits[h]->key] - 1;
      if (found[k])
        out[h] = by_key[k];
      else
        ++missing;
    }
    return out;
  }
  if (const auto* volume = std::get_if<PipelineSourceVolume>(&loaded.pipeline.source)) {
    const volumes::VolumeName name{volume->schema, volume->volume};
    for (std::size_t h = 0; h < hits.size(); ++h) {
      pg::check_for_interrupts();
      auto bytes = volumes::read_volume_file(name, hits[h]->key);
      if (!bytes) return std::unexpected(OVRAError(std::move(bytes.error())));
      auto text = text::detect_and_convert_to_utf8(std::move(*bytes));
      if (!text) return std::unexpected(OVRAError(std::move(text.error())));
      out[h] = std::move(*text);
    }
  }
  return out;
}

std::string part_ids_literal(std::span<const std::int64_t> ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) out += std::format("{}{}", i ? "," : "", ids[i]);
  return out + "}";
}

// The values the pipeline's intermediate tables hold for each hit of a group: the rows of a hit's
// key whose part ids are the first min(step_order, its part-id count) of the hit's, in step order.
std::expected<std::vector<std::vector<IntermediateStepResult>>, OVRAError> read_intermediate_steps(
    pg::Spi& spi, const LoadedPipeline& loaded, std::span<const VectorSearchResult* const> hits) {
  std::vector<std::vector<IntermediateStepResult>> out(hits.size());
  std::vector<std::string_view> keys;
  keys.reserve(hits.size());
  for (const auto* hit : hits) keys.push_back(hit->key);
  const Datum key_array = loaded.destinations.empty() ? Datum(0) : pipeline_exec::text_array(keys);
  for (std::size_t d = 0; d < loaded.destinations.size(); ++d) {
    pg::check_for_interrupts();
    const auto& step = loaded.destinations[d];
    std::vector<std::string> prefixes;
    prefixes.reserve(hits.size());
    for (const auto* hit : hits) {
      const auto count = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int16_t>(step.step_order, 0)),
                                               hit->part_ids.size());
      prefixes.push_back(part_ids_literal(std::span<const std::int64_t>(hit->part_ids.data(), count)));
    }
    std::vector<std::string_view> prefix_views(prefixes.begin(), prefixes.end());
    const pg::SpiParam params[] = {{TEXTARRAYOID, key_array},
                                   {TEXTARRAYOID, pipeline_exec::text_array(std::span<const std::string_view>(prefix_views))}};
    if (auto ok = spi_status(pg::execute_saved(spi, loaded.intermediate_sql[d], params, true)); !ok)
      return std::unexpected(std::move(ok.error()));
    for (uint64 r = 0; r < spi.rows(); ++r) {
      const std::size_t i = row_position(spi, r);
      if (i > hits.size()) throw std::logic_error("a retrieval statement returned a position out of range");
      out[i - 1].push_back({step.step_order, step.operation, spi.text(r, 2).value_or(""), loaded.destination_tables[d]});
    }
    if (SPI_tuptable) SPI_freetuptable(SPI_tuptable);
  }
  for (auto& steps : out)
    std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.step_order < b.step_order; });
  return out;
}

std::expected<std::vector<TextRetrievalResult>, OVRAError> retrieve_text_by_embedding(
    const KnowledgeBaseRetriever& kb, std::vector<float> query_vector, std::int32_t topk, bool deduplicate) {
  auto hits = retrieve_by_embedding(kb, std::move(query_vector), topk, deduplicate);
  if (!hits) return std::unexpected(std::move(hits.error()));
  std::vector<TextRetrievalResult> out;
  if (hits->empty()) return out;

  // Groups of hits by pipeline, in order of each pipeline's first hit.
  std::vector<std::int32_t> order;
  std::unordered_map<std::int32_t, std::vector<const VectorSearchResult*>> groups;
  for (const auto& hit : *hits) {
    auto [it, fresh] = groups.try_emplace(hit.pipeline_id);
    if (fresh) order.push_back(hit.pipeline_id);
    it->second.push_back(&hit);
  }

  out.reserve(hits->size());
  pg::Spi spi;
  for (const std::int32_t id : order) {
    pg::check_for_interrupts();
    auto loaded = load_pipeline(spi, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const LoadedPipeline& pipeline = **loaded;
    auto has_text = pipeline_source_contains_text(pipeline);
    if (!has_text) return std::unexpected(std::move(has_text.error()));
    const auto& group = groups[id];
    std::uint64_t missing = 0;
    std::vector<std::optional<std::string>> values(group.size());
    if (*has_text) {
      auto read = read_values(spi, pipeline, group, missing);
      if (!read) return std::unexpected(std::move(read.error()));
      values = std::move(*read);
    }
    auto steps = read_intermediate_steps(spi, pipeline, group);
    if (!steps) return std::unexpected(std::move(steps.error()));
    for (std::size_t h = 0; h < group.size(); ++h) {
      const auto* hit = group[h];
      out.push_back({hit->key, std::move(values[h]), hit->distance, hit->part_ids, pipeline.pipeline.name,
                     std::move((*steps)[h])});
    }
    if (missing > 0)
      pg::report(WARNING, ERRCODE_WARNING,
                 std::format("{} hit(s) of pipeline {} have no source row any more; run the pipeline to remove their "
                             "vectors",
                             missing, pipeline.pipeline.name));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.distance, b.distance) < 0; });
  return out;
}

}  // namespace

std::expected<std::vector<TextRetrievalResult>, OVRAError> retrieve_text(const std::string& knowledge_base_name,
                                                                        Query query, std::int32_t topk,
                                                                        bool deduplicate) {
  auto found = query_vector(knowledge_base_name, query, topk);
  if (!found) return std::unexpected(std::move(found.error()));
  auto results = retrieve_text_by_embedding(found->kb, std::move(found->vector), topk, deduplicate);
  if (results && tracing()) trace(std::format("received {} results", results->size()));
  return results;
}

}  // namespace ovra::knowledge_base

namespace {

namespace kb = ovra::knowledge_base;

ovra::json::Value steps_json(const std::vector<kb::IntermediateStepResult>& steps) {
  auto out = ovra::json::Value::array();
  for (const auto& s : steps)
    out.push_back({{"step_order", s.step_order},
                   {"operation", s.operation},
                   {"value", s.value},
                   {"destination_table", s.destination_table}});
  return out;
}

ovra::pg::Result text_rows(FunctionCallInfo fcinfo, kb::Query query) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  const std::int32_t topk = PG_GETARG_INT32(2);
  const bool deduplicate = PG_GETARG_BOOL(3);
  auto rows = kb::retrieve_text(name, std::move(query), topk, deduplicate);
  if (!rows) return std::unexpected(ovra::pg::ErrorValue(rows.error()));
  ovra::pg::Tuplestore out(fcinfo);
  for (auto& row : *rows) {
    Datum values[] = {ovra::pg::text_datum(row.key),
                      row.value ? ovra::pg::text_datum(*row.value) : Datum(0),
                      Float8GetDatum(row.distance),
                      ovra::pipeline_exec::int8_array(row.part_ids),
                      ovra::pg::text_datum(row.pipeline_name),
                      ovra::pg::value_to_jsonb(steps_json(row.intermediate_steps))};
    const bool nulls[] = {false, !row.value.has_value(), false, false, false, false};
    out.put(values, nulls);
    row.value.reset();
  }
  return ovra::pg::Tuplestore::done();
}

}  // namespace

OVRA_SQL_FUNCTION(retrieve_text_by_text_wrapper) {
  return text_rows(fcinfo, kb::TextQuery{std::string(ovra::pg::text_arg(fcinfo, 1))});
}

OVRA_SQL_FUNCTION(retrieve_text_by_image_wrapper) {
  return text_rows(fcinfo, kb::ImageQuery{std::string(ovra::pg::varlena_view(PG_GETARG_DATUM(1)))});
}
