// Query encoding and the nearest-neighbour search over a knowledge base's vector table.
#include "knowledge_base/search.hpp"

#include "knowledge_base/setting_scope.hpp"
#include "knowledge_base/spi_arrays.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model_cache/process.hpp"
#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/saved_plans.hpp"
#include "pg/spi.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline_exec/executor.hpp"
#include "pipeline_exec/sql_values.hpp"

#include <format>
#include <stdexcept>

extern "C" {
#include "catalog/pg_type_d.h"
#include "commands/extension.h"
#include "utils/lsyscache.h"
}

namespace ovra::knowledge_base {
namespace {

using model_cache::ModelCacheManager;

// pgvector's schema, from the catalogue caches: its type and operators are named by it, never found
// along a search_path that could hold look-alikes.
std::expected<std::string, OVRAError> pgvector_schema_name() {
  // The `true` makes a missing extension come back as an invalid oid instead of a server error, so
  // both that case and a missing schema name end in the one message below.
  const char* schema = pg::call([]() -> const char* {
    const Oid extension = get_extension_oid("vector", true);
    if (!OidIsValid(extension)) return nullptr;
    return get_namespace_name(get_extension_schema(extension));
  });
  if (schema == nullptr)
    return std::unexpected(OVRAError(error::Generic{"knowledge base retrieval needs the extension \"vector\""}));
  return std::string(schema);
}

// The statement's fixed part for one knowledge base: everything before LIMIT.
std::expected<std::string, OVRAError> vector_statement(const KnowledgeBaseRetriever& kb) {
  auto schema = pgvector_schema_name();
  if (!schema) return std::unexpected(std::move(schema.error()));
  // Quoted once and used twice, for the operator and for the cast to the vector type.
  const std::string pgvector = catalog_sql::quote_ident(*schema);
  // With pgvector in schema public and the operator <->, the distance is value
  // OPERATOR(public.<->) $1::public.vector. The sort keys after distance settle ties: without them
  // rows at equal distance could change places between two runs, and a search that pages with
  // OFFSET could skip a row or read it twice.
  return std::format(
      "SELECT pipeline_id, source_id::pg_catalog.text AS key,"
      " value OPERATOR({}.{}) $1::{}.vector AS distance, part_ids FROM {}"
      " ORDER BY distance, pipeline_id, source_id, part_ids",
      pgvector, distance_operator_to_sql(kb.distance_operator), pgvector,
      catalog_sql::quote_qualified(kb.vector_schema, kb.vector_table));
}

// The number of column `name`, which must be of `type`; SpiError otherwise.
std::expected<int, OVRAError> column_of(TupleDesc desc, const char* name, Oid type, const char* type_name) {
  // Not found is a negative code, and zero is no valid column number, so both are refused here.
  const int number = pg::call([&] { return SPI_fnumber(desc, name); });
  if (number <= 0)
    return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(SPI_ERROR_NOATTRIBUTE))));
  const Oid found = pg::call([&] { return SPI_gettypeid(desc, number); });
  // The type must match exactly, with no conversion, because run_page decodes the raw datums by
  // the type it expects.
  if (found != type) {
    std::string found_name = pg::call([found] { return std::string(format_type_be(found)); });
    return std::unexpected(OVRAError(
        pg::SpiError::datum(std::format("column {} of type {} cannot be read as {}", name, found_name, type_name))));
  }
  return number;
}

// The rows of one run of the statement. The statement is built once per search and gets its LIMIT
// and OFFSET written in as decimals (so each page's text, and its kept plan, is the same from one
// call to the next); SPI is asked for no more rows than the LIMIT.
std::expected<std::vector<VectorSearchResult>, OVRAError> run_page(const std::string& statement, Datum query,
                                                                   std::int32_t limit, std::int32_t offset) {
  // A first page of 10 rows ends in LIMIT 10 OFFSET 0, the next one of a deduplicating search in
  // LIMIT 20 OFFSET 10.
  const std::string sql = std::format("{} LIMIT {} OFFSET {}", statement, limit, offset);
  if (message_level_is_interesting(DEBUG1))
    pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION, "ovra: running vector query...");
  // Declared before `spi`, so it is destroyed after it and the settings hold for the whole run of
  // the statement.
  SettingScope scope;
  // The sum is the number of rows the index scan must deliver, skipped ones included: offset 30
  // and limit 40 make 70, past an hnsw.ef_search of 40. It is added in 64 bits because both parts
  // may be near INT_MAX.
  prefer_iterative_index_scans(scope, std::int64_t{offset} + limit);
  pg::Spi spi;
  const pg::SpiParam params[] = {{FLOAT4ARRAYOID, query}};
  // Kept planned: the statement's text is the same on every call with this knowledge base and page.
  const int rc = pg::execute_saved(spi, sql, params, catalog_sql::read_only_now(), limit);
  // SPI reports failure as a negative code and success as a positive one.
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  std::vector<VectorSearchResult> out;
  const uint64 count = spi.rows();
  if (count == 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  // SPI_tuptable is a global that a later SPI statement would replace, so the pointer to this
  // result is taken at once.
  SPITupleTable* table = SPI_tuptable;
  auto read = spi.in_own_memory([&]() -> std::expected<void, OVRAError> {
    TupleDesc desc = table->tupdesc;
    // The arrays below run in parallel: index c means the same column in names, types, columns,
    // values and nulls. Column numbers are resolved once per page, not once per row.
    int columns[4];
    constexpr const char* names[] = {"pipeline_id", "key", "distance", "part_ids"};
    constexpr Oid types[] = {INT4OID, TEXTOID, FLOAT8OID, INT8ARRAYOID};
    constexpr const char* type_names[] = {"integer", "text", "double precision", "bigint[]"};
    for (int c = 0; c < 4; ++c) {
      auto number = column_of(desc, names[c], types[c], type_names[c]);
      if (!number) return std::unexpected(std::move(number.error()));
      columns[c] = *number;
    }
    for (uint64 i = 0; i < count; ++i) {
      HeapTuple tuple = table->vals[i];
      Datum values[4];
      bool nulls[4];
      pg::call([&] {
        for (int c = 0; c < 4; ++c) values[c] = SPI_getbinval(tuple, desc, columns[c], &nulls[c]);
      });
      // Checked before any decoding, since a NULL text or array has no valid pointer behind its
      // datum. Such a row ends the search with an exception instead of being skipped.
      for (int c = 0; c < 4; ++c)
        if (nulls[c]) throw std::logic_error(std::format("the vector table returned NULL for {}", names[c]));
      VectorSearchResult hit;
      hit.pipeline_id = DatumGetInt32(values[0]);
      // The view points into the SPI tuple, so the key is copied to outlive it.
      hit.key = std::string(pg::varlena_view(values[1]));
      hit.distance = DatumGetFloat8(values[2]);
      hit.part_ids = int8_array_elements(values[3]);
      out.push_back(std::move(hit));
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Runs `encode` with the model cache while search_path is the pipelines' own. The scope lives
// until the result is ready, so the model's name is resolved inside it.
template <class Encode>
auto on_pipeline_path(Encode&& encode) {
  SettingScope scope;
  scope.set("search_path", pipeline_search_path);
  return model_cache::with_cache(encode);
}

}  // namespace

std::expected<std::vector<float>, OVRAError> encode_query_text(std::string_view model_name, std::string_view text) {
  return on_pipeline_path(
      [&](ModelCacheManager& cache) -> std::expected<std::vector<float>, OVRAError> {
        auto out = cache.encode_text_query(model_name, text);
        if (!out) return std::unexpected(std::move(out.error()));
        return std::vector<float>(out->begin(), out->end());
      });
}

std::expected<std::vector<float>, OVRAError> embed_query_image(std::string_view model_name, std::string image) {
  // The reader gets its own copy of the bytes, converted from char to uint8_t.
  auto reader = std::make_unique<model::MemoryReader>(std::vector<std::uint8_t>(image.begin(), image.end()),
                                                      model::MemoryReader::default_capacity);
  // Swapping with an empty string gives up the image's buffer now, where clear() could keep it
  // allocated. Otherwise two copies of a large image would stay in memory during the encoding.
  std::string().swap(image);
  return on_pipeline_path(
      [&](ModelCacheManager& cache) -> std::expected<std::vector<float>, OVRAError> {
        // The reader is moved out of the captured variable, so this lambda can run only once.
        auto out = cache.encode_image(model_name, std::move(reader));
        if (!out) return std::unexpected(std::move(out.error()));
        return std::vector<float>(out->begin(), out->end());
      });
}

// A single plain page: repeated (pipeline, source) pairs stay in the result, and an empty table
// gives no WARNING here.
std::expected<std::vector<VectorSearchResult>, OVRAError> fetch_vector_results(const KnowledgeBaseRetriever& kb,
                                                                               const std::vector<float>& query,
                                                                               std::int32_t limit,
                                                                               std::int32_t offset) {
  auto statement = vector_statement(kb);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const Datum vector = pipeline_exec::float4_array(query);
  return run_page(*statement, vector, limit, offset);
}

std::expected<std::vector<VectorSearchResult>, OVRAError> retrieve_by_embedding(const KnowledgeBaseRetriever& kb,
                                                                                std::vector<float> query,
                                                                                std::int32_t topk, bool deduplicate) {
  // A smaller topk is a caller's mistake, not a user error to report. In the deduplicating search
  // a topk of 0 would also make the scan cap 0.
  if (topk < 1) throw std::logic_error("retrieve_by_embedding needs a topk of at least 1");
  auto statement = vector_statement(kb);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const Datum vector = pipeline_exec::float4_array(query);
  // The array datum now carries the query, so the floats are released before the search starts.
  std::vector<float>().swap(query);
  const auto empty_table = [&] {
    pg::report(WARNING, ERRCODE_WARNING,
               std::format("The \"{}\" table is likely empty. Make sure the embeddings have been computed.",
                           kb.vector_table));
  };
  if (!deduplicate) {
    auto rows = run_page(*statement, vector, topk, 0);
    if (rows && rows->empty()) empty_table();
    return rows;
  }
  // Each page reuses the same statement text and query datum. For topk 10 the cap is 160 rows,
  // read at worst as pages of 10, 20, 40, 80 and a last one cut to 10; the search stops earlier
  // once 10 distinct pairs are found or a page comes back short.
  auto found = dedup_search(topk, [&](std::int32_t limit, std::int32_t offset) {
    return run_page(*statement, vector, limit, offset);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  // Warns only when the very first page had no row. A table that merely runs out gives fewer hits
  // than topk without a word.
  if (found->end == DedupEnd::Empty) empty_table();
  // Reaching the cap is no error: the pairs found so far are returned, and the shortfall shows up
  // only in this debug message.
  if (found->end == DedupEnd::Cap && message_level_is_interesting(DEBUG1))
    pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION,
               std::format("ovra: retrieve dedup stopped at {} rows scanned, found {} of {} requested unique results",
                           found->scan_cap, found->hits.size(), topk));
  return std::move(found->hits);
}

}  // namespace ovra::knowledge_base
