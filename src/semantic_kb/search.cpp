// Searching a semantic knowledge base: the query text is embedded with the knowledge base's own
// model and compared with the stored definition and comment vectors; without a query text the
// metadata table is listed in a fixed order. Every statement is exact (no index decides what is
// found), and every result is materialised before the first row is handed back.
#include "semantic_kb/crawler.hpp"
#include "semantic_kb/registry.hpp"

#include "model_cache/process.hpp"
#include "pg/datum.hpp"
#include "pg/srf.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/pgvector.hpp"

extern "C" {
#include "utils/array.h"
}

#include <format>
#include <memory>
#include <optional>
#include <string>

namespace ovra::semantic_kb {
namespace {

using namespace catalog_sql;
using model_cache::ModelCacheManager;

std::unexpected<OVRAError> generic(std::string text) {
  return std::unexpected(OVRAError(error::Generic{std::move(text)}));
}

std::unexpected<OVRAError> null_argument(const char* arg) {
  return generic(std::format("argument \"{}\" must not be null", arg));
}

std::expected<void, OVRAError> check_top_k(std::int32_t top_k) {
  if (top_k >= 1) return {};
  return std::unexpected(OVRAError(error::InvalidParameters{std::format(
      "top_k (the number of results to return) must be at least 1, got {}. Pass a positive integer, e.g. top_k => 5.",
      top_k)}));
}

// The cast of the query vector and the cosine distance operator, both under pgvector's schema.
struct VectorSql {
  std::string type;
  std::string distance;
};

std::expected<VectorSql, OVRAError> vector_sql() {
  auto schema = pgvector_schema();
  if (!schema) return std::unexpected(std::move(schema.error()));
  const std::string quoted = quote_ident(*schema);
  return VectorSql{quoted + ".vector", "OPERATOR(" + quoted + ".<=>)"};
}

// The query text's embedding as vector text; the cache lock is released before this returns.
std::expected<std::string, OVRAError> query_vector(std::string_view model, std::string_view text) {
  auto embedding = model_cache::with_cache([&](ModelCacheManager& c) { return c.encode_text_query(model, text); });
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  return format_vector(*embedding);
}

// The arguments common to the four search functions.
struct SearchArgs {
  std::string kb;
  std::optional<std::string> query;
  std::optional<double> min_similarity;
  std::int32_t top_k = 10;
  std::int32_t offset = 0;
};

std::expected<SearchArgs, OVRAError> read_args(FunctionCallInfo fcinfo, int top_k_at, int offset_at,
                                               bool query_required) {
  SearchArgs a;
  if (PG_ARGISNULL(0)) return null_argument("kb_name");
  if (PG_ARGISNULL(1) && query_required) return null_argument("query_text");
  if (PG_ARGISNULL(top_k_at)) return null_argument("top_k");
  if (PG_ARGISNULL(offset_at)) return null_argument("offset");
  a.kb = std::string(pg::text_arg(fcinfo, 0));
  if (!PG_ARGISNULL(1)) a.query = std::string(pg::text_arg(fcinfo, 1));
  if (!PG_ARGISNULL(2)) a.min_similarity = PG_GETARG_FLOAT8(2);
  a.top_k = PG_GETARG_INT32(top_k_at);
  a.offset = PG_GETARG_INT32(offset_at);
  return a;
}

// The statements of one search function: the ranked one takes $1 the query vector, $2 the
// minimum similarity, $3 top_k and $4 offset; the listing $1 top_k and $2 offset. Any further
// parameters come after those.
struct Statements {
  std::string ranked;
  std::string listing;  // empty: the function has none
};

// Runs the ranked or the listing statement and hands every row to the result set, column for
// column (the statement's columns are the function's).
pg::Result run_search(FunctionCallInfo fcinfo, const SearchArgs& a, const Statements& sql,
                      std::span<const pg::SpiParam> extra) {
  auto config = get_semantic_kb_config(a.kb);
  if (!config) return std::unexpected(pg::ErrorValue(config.error()));

  std::optional<std::string> vector;
  if (a.query) {
    auto v = query_vector(config->model_name, *a.query);
    if (!v) return std::unexpected(pg::ErrorValue(v.error()));
    vector = std::move(*v);
  }

  std::vector<pg::SpiParam> params;
  if (vector) {
    params.push_back(text_param(*vector));
    params.push_back(a.min_similarity ? pg::SpiParam{FLOAT8OID, Float8GetDatum(*a.min_similarity)}
                                      : pg::SpiParam{FLOAT8OID, Datum(0), true});
  }
  params.push_back(int4_param(a.top_k));
  params.push_back(int4_param(a.offset));
  params.insert(params.end(), extra.begin(), extra.end());

  pg::Tuplestore out(fcinfo);
  pg::Spi spi;
  const int rc = spi.execute(vector ? sql.ranked.c_str() : sql.listing.c_str(), params, read_only_now());
  if (rc != SPI_OK_SELECT)
    return std::unexpected(pg::ErrorValue(OVRAError(pg::SpiError::result(SPI_result_code_string(rc)))));
  SPITupleTable* table = SPI_tuptable;
  const int columns = table->tupdesc->natts;
  std::vector<Datum> values(columns);
  auto nulls = std::make_unique<bool[]>(columns);
  for (uint64 i = 0; i < spi.rows(); ++i) {
    HeapTuple tuple = table->vals[i];
    pg::call([&] {
      for (int c = 0; c < columns; ++c) {
        bool is_null = false;
        values[c] = SPI_getbinval(tuple, table->tupdesc, c + 1, &is_null);
        nulls[c] = is_null;
      }
    });
    out.put(values, std::span<const bool>(nulls.get(), columns));
  }
  return pg::Tuplestore::done();
}

// Candidates of the ranked statements: every row scored by its definition, and every row with a
// comment vector once more, scored by its comment. `filter` narrows both halves.
std::string candidates(const std::string& table, const VectorSql& v, const std::string& filter) {
  const std::string where = filter.empty() ? "" : " WHERE " + filter;
  const std::string also = filter.empty() ? "" : " AND " + filter;
  return std::format(
      "WITH q AS (SELECT $1::{0} AS v), c AS ("
      "SELECT m.*, 1 - (m.definition_vector {1} q.v) AS s FROM {2} m, q{3}"
      " UNION ALL "
      "SELECT m.*, 1 - (m.comment_vector {1} q.v) FROM {2} m, q WHERE m.comment_vector IS NOT NULL{4})",
      v.type, v.distance, table, where, also);
}

constexpr const char* keep_and_limit =
    " HAVING $2::float8 IS NULL OR max(s) >= $2 ORDER BY similarity DESC LIMIT $3 OFFSET $4";

std::expected<Statements, OVRAError> metadata_statements(std::string_view kb) {
  auto v = vector_sql();
  if (!v) return std::unexpected(std::move(v.error()));
  const std::string table = metadata_table_sql(kb);
  return Statements{
      // The vectors are written as text for the rows returned only, not for every group.
      candidates(table, *v, "") +
          ", r AS (SELECT schema_name, relation_name, column_name, entity_type, definition, comment,"
          " definition_vector, max(s) AS similarity FROM c"
          " GROUP BY schema_name, relation_name, column_name, entity_type, definition, comment, definition_vector" +
          keep_and_limit +
          ") SELECT schema_name, relation_name, column_name, entity_type::text, definition, comment,"
          " definition_vector::text, similarity FROM r ORDER BY similarity DESC",
      std::format("SELECT schema_name, relation_name, column_name, entity_type::text, definition, comment,"
                  " definition_vector::text, 1.0::float8 FROM {} ORDER BY schema_name, relation_name, column_name"
                  " LIMIT $1 OFFSET $2",
                  table)};
}

std::expected<Statements, OVRAError> comment_statements(std::string_view kb) {
  auto v = vector_sql();
  if (!v) return std::unexpected(std::move(v.error()));
  return Statements{
      std::format("WITH q AS (SELECT $1::{} AS v), c AS ("
                  "SELECT m.schema_name, m.relation_name, m.column_name, m.entity_type::text, m.definition, m.comment,"
                  " 1 - (m.comment_vector {} q.v) AS similarity FROM {} m, q WHERE m.comment_vector IS NOT NULL)"
                  " SELECT * FROM c WHERE $2::float8 IS NULL OR similarity >= $2"
                  " ORDER BY similarity DESC LIMIT $3 OFFSET $4",
                  v->type, v->distance, metadata_table_sql(kb)),
      ""};
}

std::expected<Statements, OVRAError> column_definition_statements(std::string_view kb) {
  auto v = vector_sql();
  if (!v) return std::unexpected(std::move(v.error()));
  const std::string table = metadata_table_sql(kb);
  return Statements{
      candidates(table, *v, "") + " SELECT definition, max(s) AS similarity FROM c GROUP BY definition" +
          keep_and_limit,
      std::format("SELECT definition FROM {} ORDER BY schema_name, relation_name, column_name LIMIT $1 OFFSET $2",
                  table)};
}

std::expected<Statements, OVRAError> entity_statements(std::string_view kb) {
  auto v = vector_sql();
  if (!v) return std::unexpected(std::move(v.error()));
  const std::string table = metadata_table_sql(kb);
  return Statements{
      candidates(table, *v, "m.entity_type::text = ANY ($5)") +
          " SELECT schema_name, relation_name, entity_type::text, definition, comment, max(s) AS similarity FROM c"
          " GROUP BY schema_name, relation_name, entity_type, definition, comment" +
          keep_and_limit,
      std::format("SELECT schema_name, relation_name, entity_type::text, definition, comment, 1.0::float8 FROM {}"
                  " WHERE entity_type::text = ANY ($3) ORDER BY schema_name, relation_name LIMIT $1 OFFSET $2",
                  table)};
}

pg::Result fail(const OVRAError& e) { return std::unexpected(pg::ErrorValue(e)); }

template <class Make>
pg::Result search(FunctionCallInfo fcinfo, int top_k_at, int offset_at, bool query_required, Make make,
                  std::span<const pg::SpiParam> extra = {}) {
  auto args = read_args(fcinfo, top_k_at, offset_at, query_required);
  if (!args) return fail(args.error());
  if (auto ok = check_top_k(args->top_k); !ok) return fail(ok.error());
  // Nothing is read before the top_k check.
  auto sql = make(args->kb);
  if (!sql) return fail(sql.error());
  return run_search(fcinfo, *args, *sql, extra);
}

}  // namespace
}  // namespace ovra::semantic_kb

using namespace ovra;
using namespace ovra::semantic_kb;

OVRA_SQL_FUNCTION(get_metadata_wrapper) { return search(fcinfo, 3, 4, false, metadata_statements); }

OVRA_SQL_FUNCTION(search_by_comment_wrapper) { return search(fcinfo, 3, 4, true, comment_statements); }

OVRA_SQL_FUNCTION(get_column_definitions_wrapper) {
  // The ranked statement scores each definition; only the definition is returned.
  return search(fcinfo, 3, 4, false, [](std::string_view kb) -> std::expected<Statements, OVRAError> {
    auto s = column_definition_statements(kb);
    if (!s) return s;
    s->ranked = "SELECT definition FROM (" + s->ranked + ") ranked ORDER BY similarity DESC";
    return s;
  });
}

OVRA_SQL_FUNCTION(get_entity_definitions_wrapper) {
  // entity_types is argument 3; top_k and offset follow it.
  if (!PG_ARGISNULL(0) && PG_ARGISNULL(3)) return fail(null_argument("entity_types").error());
  const pg::SpiParam types{TEXTARRAYOID, PG_ARGISNULL(3) ? Datum(0) : PG_GETARG_DATUM(3), PG_ARGISNULL(3)};
  const pg::SpiParam extra[] = {types};
  return search(fcinfo, 4, 5, false, entity_statements, extra);
}

OVRA_SQL_FUNCTION(semantic_kb_stats_wrapper) {
  if (PG_ARGISNULL(0)) return fail(null_argument("kb_name").error());
  const std::string kb(pg::text_arg(fcinfo, 0));
  std::int64_t counts[5] = {0, 0, 0, 0, 0};
  {
    pg::Spi spi;
    const std::string sql = std::format(
        "SELECT count(*), count(*) FILTER (WHERE entity_type = 'Table'), count(*) FILTER (WHERE entity_type = 'View'),"
        " count(*) FILTER (WHERE entity_type = 'Column') FROM {}",
        metadata_table_sql(kb));
    int rc = spi.execute(sql.c_str(), {}, catalog_sql::read_only_now());
    if (rc != SPI_OK_SELECT) return fail(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
    if (spi.rows() > 0)
      for (int c = 0; c < 4; ++c) counts[c] = std::stoll(spi.text(0, c + 1).value_or("0"));
    const pg::SpiParam params[] = {catalog_sql::text_param(kb)};
    rc = spi.execute("SELECT count(*) FROM ovra_internal.semantic_kb_state WHERE kb_name = $1", params,
                     catalog_sql::read_only_now());
    if (rc != SPI_OK_SELECT) return fail(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
    if (spi.rows() > 0) counts[4] = std::stoll(spi.text(0, 1).value_or("0"));
  }
  pg::Tuplestore out(fcinfo);
  Datum values[5];
  const bool nulls[5] = {false, false, false, false, false};
  for (int c = 0; c < 5; ++c) values[c] = Int64GetDatum(counts[c]);
  out.put(values, nulls);
  return pg::Tuplestore::done();
}
