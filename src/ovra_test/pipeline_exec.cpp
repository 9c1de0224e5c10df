// Test-build entry points over the pipeline's error log and destination writers: one step run's
// errors logged and written, the three deletions, the three writers, and the vector column's
// dimension. Pipelines and destinations are given as JSON: {"name": ...} loads a pipeline from the
// registry, {"name": ..., "source": {"Table": {"schema": ...}} | "Empty"} makes one without it;
// a destination is {"Table": {"schema", "table"}}, {"Volume": {"schema", "volume"}} or "Empty".
#include "pipeline/pipeline.hpp"
#include "pipeline/tables.hpp"
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/error_log.hpp"
#include "pipeline_exec/writers.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/jsonb.hpp"
#include "pipeline_common/enum_sql.hpp"

#include <chrono>
#include <string>
#include <vector>

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/array.h"
}

namespace {

using ovra::OVRAError;
namespace json = ovra::json;
namespace pg = ovra::pg;

json::Value json_arg(FunctionCallInfo fcinfo, int n) {
  auto v = pg::jsonb_to_value(PG_GETARG_DATUM(n));
  if (!v) throw std::invalid_argument(v.error().message());
  return *v;
}

std::expected<ovra::Pipeline, OVRAError> pipeline_of(const json::Value& spec) {
  std::string name = spec.at("name").get<std::string>();
  if (!spec.contains("source")) return ovra::Pipeline::get_by_name(name);
  ovra::Pipeline p;
  p.id = spec.value("id", 0);
  p.name = name;
  const json::Value& source = spec.at("source");
  if (source.is_object() && source.contains("Table"))
    p.source = ovra::PipelineSourceTable{source["Table"].at("schema").get<std::string>(), "", "", "", false};
  else if (source.is_object() && source.contains("Volume"))
    p.source = ovra::PipelineSourceVolume{source["Volume"].at("schema").get<std::string>(), ""};
  else
    p.source = ovra::PipelineSourceEmpty{};
  return p;
}

ovra::PipelineDestination destination_of(const json::Value& spec) {
  if (spec.is_object() && spec.contains("Table"))
    return ovra::PipelineDestinationTable{spec["Table"].at("schema").get<std::string>(),
                                          spec["Table"].at("table").get<std::string>(), "", ""};
  if (spec.is_object() && spec.contains("Volume"))
    return ovra::PipelineDestinationVolume{spec["Volume"].at("schema").get<std::string>(),
                                           spec["Volume"].at("volume").get<std::string>()};
  return ovra::PipelineDestinationEmpty{};
}

ovra::EnvelopeId id_of(const json::Value& item) {
  ovra::EnvelopeId id{item.at("source_id").get<std::string>(), {}};
  if (item.contains("part_ids")) id.part_ids = item["part_ids"].get<std::vector<std::int64_t>>();
  return id;
}

std::vector<std::int64_t> int8_array_arg(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return {};
  ArrayType* array = pg::call([&] { return PG_GETARG_ARRAYTYPE_P(n); });
  Datum* values = nullptr;
  bool* nulls = nullptr;
  int count = 0;
  pg::call([&] { deconstruct_array(array, INT8OID, 8, true, TYPALIGN_DOUBLE, &values, &nulls, &count); });
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(nulls[i] ? 0 : DatumGetInt64(values[i]));
  return out;
}

// An error of the kind named: "rate_limited" (a remote model's), "spi", or a Generic with `message`.
OVRAError error_of(const json::Value& e) {
  std::string kind = e.value("error", "generic");
  if (kind == "rate_limited") return ovra::model::ModelError::rate_limited(std::chrono::seconds(1));
  if (kind == "spi") return ovra::pg::SpiError::result("SPI_ERROR_UNCONNECTED");
  return ovra::error::Generic{e.value("message", "")};
}

}  // namespace

// Logs `errors` on a logger of `step` and `operation`, then writes them: each entry is an item error
// ({"source_id", "part_ids"?, "message" | "error"}), with "category" one whose category the caller
// gives, or without "source_id" a pipeline error. Returns the categories the logger gave.
OVRA_SQL_FUNCTION(ovra_test_log_step_errors) {
  auto pipeline = pipeline_of(json_arg(fcinfo, 0));
  if (!pipeline) return std::unexpected(pg::ErrorValue(pipeline.error()));
  auto table = ovra::error_log_table(*pipeline);
  if (!table) return std::unexpected(pg::ErrorValue("the pipeline has no error log"));
  auto operation = ovra::pg::enum_arg<ovra::PipelineStepOperation>(fcinfo, 2);
  ovra::PipelineStepTaskErrorLogger logger(*table, PG_GETARG_INT16(1), operation);
  json::Value categories = json::Value::array();
  for (const auto& e : json_arg(fcinfo, 3)) {
    if (e.contains("category")) {
      auto category = ovra::parse_label<ovra::ErrorBlocking>(e["category"].get<std::string>());
      if (!category) throw std::invalid_argument("no such category");
      logger.log_item_error_with_category(id_of(e), e.value("message", ""), *category);
      categories.push_back(ovra::to_string(*category));
    } else if (e.contains("source_id")) {
      categories.push_back(ovra::to_string(logger.log_item_error(id_of(e), error_of(e))));
    } else {
      categories.push_back(ovra::to_string(logger.log_pipeline_error(error_of(e))));
    }
  }
  if (auto written = logger.batch_persist_errors(); !written) return std::unexpected(pg::ErrorValue(written.error()));
  return pg::value_to_jsonb(categories);
}

// The items of a Text envelope ({"source_id", "part_ids"?}) succeeded at `step`.
OVRA_SQL_FUNCTION(ovra_test_delete_errors_for_envelope) {
  auto pipeline = pipeline_of(json_arg(fcinfo, 0));
  if (!pipeline) return std::unexpected(pg::ErrorValue(pipeline.error()));
  ovra::Envelope envelope = ovra::Envelope::text();
  for (const auto& item : json_arg(fcinfo, 2))
    if (auto pushed = envelope.push_text(id_of(item), ""); !pushed) return std::unexpected(pg::ErrorValue(pushed.error()));
  if (auto r = ovra::delete_error_log_entries_for_envelope(*pipeline, PG_GETARG_INT16(1), envelope); !r)
    return std::unexpected(pg::ErrorValue(r.error()));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_delete_pipeline_level_errors) {
  auto pipeline = pipeline_of(json_arg(fcinfo, 0));
  if (!pipeline) return std::unexpected(pg::ErrorValue(pipeline.error()));
  if (auto r = ovra::delete_pipeline_level_error_log_entries(*pipeline, PG_GETARG_INT16(1)); !r)
    return std::unexpected(pg::ErrorValue(r.error()));
  PG_RETURN_VOID();
}

// The source ids as a JSON array of strings; `borrowed` picks the form over views.
OVRA_SQL_FUNCTION(ovra_test_delete_errors_for_sources) {
  auto pipeline = pipeline_of(json_arg(fcinfo, 0));
  if (!pipeline) return std::unexpected(pg::ErrorValue(pipeline.error()));
  auto owned = json_arg(fcinfo, 1).get<std::vector<std::string>>();
  std::expected<void, OVRAError> r;
  if (PG_GETARG_BOOL(2)) {
    std::vector<std::string_view> views(owned.begin(), owned.end());
    r = ovra::delete_error_log_entries_for_source_ids(*pipeline, std::span<const std::string_view>(views));
  } else {
    r = ovra::delete_error_log_entries_for_source_ids(*pipeline, std::span<const std::string>(owned));
  }
  if (!r) return std::unexpected(pg::ErrorValue(r.error()));
  PG_RETURN_VOID();
}

// One text item (destination, source_id, part_ids, value).
OVRA_SQL_FUNCTION(ovra_test_upsert_text) {
  auto destination = destination_of(json_arg(fcinfo, 0));
  ovra::EnvelopeId id{std::string(pg::text_arg(fcinfo, 1)), int8_array_arg(fcinfo, 2)};
  if (auto r = ovra::upsert_destination_value_text(destination, id, pg::text_arg(fcinfo, 3)); !r)
    return std::unexpected(pg::ErrorValue(r.error()));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_upsert_bytes) {
  auto destination = destination_of(json_arg(fcinfo, 0));
  ovra::EnvelopeId id{std::string(pg::text_arg(fcinfo, 1)), int8_array_arg(fcinfo, 2)};
  if (auto r = ovra::upsert_destination_value_bytes(destination, id, pg::text_arg(fcinfo, 3)); !r)
    return std::unexpected(pg::ErrorValue(r.error()));
  PG_RETURN_VOID();
}

// Vectors (destination, pipeline id, step, items [{"source_id", "part_ids"?, "vector"}], row
// pipeline id); `repeat` > 0 writes that many copies of the first item, numbered in its source id.
OVRA_SQL_FUNCTION(ovra_test_upsert_embeddings) {
  auto destination = destination_of(json_arg(fcinfo, 0));
  std::vector<std::pair<ovra::EnvelopeId, ovra::FloatVector>> items;
  json::Value list = json_arg(fcinfo, 3);
  int repeat = PG_GETARG_INT32(5);
  if (repeat > 0 && !list.empty()) {
    items.reserve(static_cast<std::size_t>(repeat));
    auto first = id_of(list[0]);
    auto vector = list[0].at("vector").get<ovra::FloatVector>();
    for (int i = 0; i < repeat; ++i)
      items.emplace_back(ovra::EnvelopeId{first.source_id + std::to_string(i), first.part_ids}, vector);
  } else {
    for (const auto& item : list) items.emplace_back(id_of(item), item.at("vector").get<ovra::FloatVector>());
  }
  if (auto r = ovra::upsert_embeddings(destination, PG_GETARG_INT32(1), PG_GETARG_INT16(2), items, PG_GETARG_INT32(4)); !r)
    return std::unexpected(pg::ErrorValue(r.error()));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_vector_column_dimension) {
  auto dimension = ovra::vector_column_dimension(destination_of(json_arg(fcinfo, 0)));
  if (!dimension) return std::unexpected(pg::ErrorValue(dimension.error()));
  if (!*dimension) PG_RETURN_NULL();
  return Int32GetDatum(**dimension);
}

// generate_volume_key as SQL sees it.
OVRA_SQL_FUNCTION(ovra_test_volume_key) {
  auto parts = int8_array_arg(fcinfo, 1);
  return pg::text_datum(ovra::generate_volume_key(std::string(pg::text_arg(fcinfo, 0)), parts));
}
