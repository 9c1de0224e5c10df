// Text retrieval over a knowledge base, and its SQL entry points: each hit of the search comes back
// with the source value it was made from and the values its pipeline's intermediate steps stored.
#include "knowledge_base/retrieve_text.hpp"

#include "knowledge_base/retriever.hpp"
#include "knowledge_base/search.hpp"
#include "common/text/encoding.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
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
#include <compare>
#include <format>
#include <unordered_map>

extern "C" {
#include "catalog/pg_type_d.h"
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

std::expected<bool, OVRAError> pipeline_source_contains_text(const Pipeline& pipeline) {
  if (std::holds_alternative<PipelineSourceTable>(pipeline.source)) {
    auto steps = Pipeline::get_first_and_last_steps(pipeline.name);
    if (!steps) return std::unexpected(std::move(steps.error()));
    return first_step_reads_text(steps->first.config);
  }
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

// The key column's type as SQL can name it, so the hit's key (text) is cast to it: integer, uuid
// or date keys compare with the column and use its index. A column that cannot be found leaves
// the key as text (bigint for a column known to be an integer), and the value query then reports
// what is wrong.
std::expected<std::string, OVRAError> key_column_type(pg::Spi& spi, const PipelineSourceTable& source) {
  const std::string table = catalog_sql::quote_qualified(source.schema, source.table);
  const pg::SpiParam args[] = {catalog_sql::text_param(table), catalog_sql::text_param(source.key_column)};
  const int rc = spi.execute(
      "SELECT pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a "
      "WHERE a.attrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass($1) "
      "AND a.attname OPERATOR(pg_catalog.=) $2 AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped",
      args, true, 1);
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  if (spi.rows() == 1)
    if (auto type = spi.text(0, 1)) return *type;
  return std::string(source.key_is_integer ? "pg_catalog.int8" : "pg_catalog.text");
}

std::optional<std::string> first_text(const pg::Spi& spi, bool& found) {
  found = spi.rows() > 0;
  std::optional<std::string> out = found ? spi.text(0, 1) : std::nullopt;
  if (SPI_tuptable) SPI_freetuptable(SPI_tuptable);
  return out;
}

// Reads one hit's source value, for a pipeline whose source holds text.
class ValueReader {
 public:
  static std::expected<ValueReader, OVRAError> open(pg::Spi& spi, const Pipeline& pipeline) {
    ValueReader reader(pipeline);
    if (const auto* table = std::get_if<PipelineSourceTable>(&pipeline.source)) {
      auto type = key_column_type(spi, *table);
      if (!type) return std::unexpected(std::move(type.error()));
      const std::string sql = std::format(
          "SELECT {}::pg_catalog.text AS value FROM {} WHERE {} = $1::{} LIMIT 1",
          catalog_sql::quote_ident(table->data_column), catalog_sql::quote_qualified(table->schema, table->table),
          catalog_sql::quote_ident(table->key_column), *type);
      const Oid types[] = {TEXTOID};
      auto plan = spi.prepare(sql.c_str(), types);
      if (!plan) return std::unexpected(OVRAError(std::move(plan.error())));
      reader.plan_.emplace(std::move(*plan));
    } else if (const auto* volume = std::get_if<PipelineSourceVolume>(&pipeline.source)) {
      reader.volume_ = volumes::VolumeName{volume->schema, volume->volume};
    }
    return reader;
  }

  // None for a table row that is no longer there (counted in `missing`).
  std::expected<std::optional<std::string>, OVRAError> read(pg::Spi& spi, const std::string& key) {
    if (plan_) {
      const pg::SpiParam params[] = {catalog_sql::text_param(key)};
      const int rc = spi.execute_plan(*plan_, params, true, 1);
      if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
      bool found = false;
      auto value = first_text(spi, found);
      if (!found) {
        ++missing;
        return std::nullopt;
      }
      return value ? std::move(*value) : std::string();
    }
    if (volume_) {
      auto bytes = volumes::read_volume_file(*volume_, key);
      if (!bytes) return std::unexpected(OVRAError(std::move(bytes.error())));
      auto text = text::detect_and_convert_to_utf8(std::move(*bytes));
      if (!text) return std::unexpected(OVRAError(std::move(text.error())));
      return std::move(*text);
    }
    return std::nullopt;
  }

  std::uint64_t missing = 0;

 private:
  explicit ValueReader(const Pipeline&) {}
  std::optional<pg::SpiPlan> plan_;
  std::optional<volumes::VolumeName> volume_;
};

// The values one intermediate step table holds for a hit.
struct IntermediateReader {
  IntermediateStepQueryMetadata step;
  std::string table;
  pg::SpiPlan plan;
};

std::expected<std::vector<IntermediateReader>, OVRAError> open_intermediate_readers(
    pg::Spi& spi, const std::vector<IntermediateStepQueryMetadata>& steps) {
  std::vector<IntermediateReader> readers;
  readers.reserve(steps.size());
  for (const auto& step : steps) {
    std::string table = catalog_sql::quote_qualified(step.destination_schema, step.destination_table);
    const std::string sql = std::format(
        "SELECT {}::pg_catalog.text AS value FROM {}\n"
        "WHERE source_id OPERATOR(pg_catalog.=) $1 AND part_ids OPERATOR(pg_catalog.=) $2::pg_catalog.int8[]",
        catalog_sql::quote_ident(step.destination_data_column), table);
    const Oid types[] = {TEXTOID, INT8ARRAYOID};
    auto plan = spi.prepare(sql.c_str(), types);
    if (!plan) return std::unexpected(OVRAError(std::move(plan.error())));
    readers.push_back({step, std::move(table), std::move(*plan)});
  }
  return readers;
}

std::expected<std::vector<IntermediateStepResult>, OVRAError> query_intermediate_steps_for_result(
    pg::Spi& spi, const VectorSearchResult& hit, std::vector<IntermediateReader>& readers) {
  std::vector<IntermediateStepResult> out;
  for (auto& reader : readers) {
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int16_t>(reader.step.step_order, 0)),
                                             hit.part_ids.size());
    const std::span<const std::int64_t> prefix(hit.part_ids.data(), count);
    const pg::SpiParam params[] = {catalog_sql::text_param(hit.key), {INT8ARRAYOID, pipeline_exec::int8_array(prefix)}};
    const int rc = spi.execute_plan(reader.plan, params, true);
    if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
    for (uint64 i = 0; i < spi.rows(); ++i)
      out.push_back({reader.step.step_order, reader.step.operation, spi.text(i, 1).value_or(""), reader.table});
    if (SPI_tuptable) SPI_freetuptable(SPI_tuptable);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.step_order < b.step_order; });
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
    auto pipeline = Pipeline::get_by_id(id);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    auto has_text = pipeline_source_contains_text(*pipeline);
    if (!has_text) return std::unexpected(std::move(has_text.error()));
    auto destinations = Pipeline::get_intermediate_destinations(id);
    if (!destinations) return std::unexpected(std::move(destinations.error()));
    auto intermediates = open_intermediate_readers(spi, *destinations);
    if (!intermediates) return std::unexpected(std::move(intermediates.error()));
    std::optional<ValueReader> values;
    if (*has_text) {
      auto reader = ValueReader::open(spi, *pipeline);
      if (!reader) return std::unexpected(std::move(reader.error()));
      values.emplace(std::move(*reader));
    }
    for (const auto* hit : groups[id]) {
      pg::check_for_interrupts();
      TextRetrievalResult result{hit->key, std::nullopt, hit->distance, hit->part_ids, pipeline->name, {}};
      if (values) {
        auto value = values->read(spi, hit->key);
        if (!value) return std::unexpected(std::move(value.error()));
        result.value = std::move(*value);
      }
      auto steps = query_intermediate_steps_for_result(spi, *hit, *intermediates);
      if (!steps) return std::unexpected(std::move(steps.error()));
      result.intermediate_steps = std::move(*steps);
      out.push_back(std::move(result));
    }
    if (values && values->missing > 0)
      pg::report(WARNING, ERRCODE_WARNING,
                 std::format("{} hit(s) of pipeline {} have no source row any more; run the pipeline to remove their "
                             "vectors",
                             values->missing, pipeline->name));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.distance, b.distance) < 0; });
  return out;
}

}  // namespace

std::expected<std::vector<TextRetrievalResult>, OVRAError> retrieve_text(const std::string& knowledge_base_name,
                                                                        Query query, std::int32_t topk,
                                                                        bool deduplicate) {
  if (auto ok = check_topk(topk); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_query_not_empty(query); !ok) return std::unexpected(std::move(ok.error()));
  auto kb = get_knowledge_base(knowledge_base_name);
  if (!kb) return std::unexpected(std::move(kb.error()));
  if (tracing())
    trace(std::format("ovra: retrieving with model: {}, with retr. name: {} -- retr: {}", kb->model_name,
                      knowledge_base_name, debug_string(*kb)));
  std::expected<std::vector<float>, OVRAError> vector;
  if (auto* text = std::get_if<TextQuery>(&query))
    vector = encode_query_text(kb->model_name, text->text);
  else
    vector = embed_query_image(kb->model_name, std::move(std::get<ImageQuery>(query).bytes));
  if (!vector) return std::unexpected(std::move(vector.error()));
  auto results = retrieve_text_by_embedding(*kb, std::move(*vector), topk, deduplicate);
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
