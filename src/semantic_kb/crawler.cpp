/*
 * Fills and maintains the metadata table of a knowledge base: it reads tables, views and their
 * columns from the system catalogs, embeds their definitions and comments, and inserts one row for
 * each. A crawl opens a RowInserter, gathers rows with collect_relation, and hands them to
 * write_entries, which embeds them in batches and inserts them one by one. crawl_relation does
 * this for a single relation and crawl_schemas for whole schemas. Inserts are plain, so
 * recrawl_relation deletes a relation's old rows before it writes new ones. The first error stops
 * the work, and what was already written is left to the surrounding transaction.
 */
#include "semantic_kb/crawler.hpp"

#include "model_cache/process.hpp"
#include "pg/report.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/pgvector.hpp"

#include <format>
#include <memory>
#include <optional>

namespace ovra::semantic_kb {
namespace {

using namespace catalog_sql;
using model_cache::ModelCacheManager;

pg::SpiParam null_text() { return {TEXTOID, Datum(0), true}; }
// An absent value becomes a null of type text, so that each placeholder keeps its declared type.
pg::SpiParam optional_text(const std::optional<std::string>& v) { return v ? text_param(*v) : null_text(); }

std::unexpected<OVRAError> spi_failure(int rc) {
  return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
}

// The relation's own comment and its columns' comments live in pg_description under pg_class.
constexpr const char* relations_sql =
    "SELECT c.relname::text, d.description"
    " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
    " LEFT JOIN pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_class'::regclass AND d.objsubid = 0"
    " WHERE n.nspname = $1 AND c.relkind = $2::\"char\""
    " ORDER BY c.relname";

// to_regclass, not a cast: a relation dropped meanwhile has no columns instead of raising.
constexpr const char* columns_sql =
    "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod), a.attnotnull,"
    " pg_get_expr(ad.adbin, ad.adrelid), d.description"
    " FROM pg_attribute a"
    " LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum"
    " LEFT JOIN pg_description d ON d.objoid = a.attrelid AND d.classoid = 'pg_class'::regclass"
    "  AND d.objsubid = a.attnum"
    " WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped"
    " ORDER BY a.attnum";

// Does not filter on relkind, so that recrawl_relation can tell a relation that is gone (no row)
// from one of a kind it does not crawl.
constexpr const char* relation_kind_sql =
    "SELECT c.relkind::text, d.description"
    " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
    " LEFT JOIN pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_class'::regclass AND d.objsubid = 0"
    " WHERE n.nspname = $1 AND c.relname = $2";

// to_regclass reads its argument as SQL would and folds unquoted names to lower case, so a
// relation called Orders is only found when its name arrives quoted.
std::string qualified_text(std::string_view schema, std::string_view relation) {
  return quote_qualified(std::string(schema), std::string(relation));
}

}  // namespace

// Turns the current result of `spi` into entries, so it must run before another statement on that
// connection. The column numbers follow the select list of columns_sql: name, type, not-null flag,
// default and comment.
static std::vector<SchemaMetadataEntry> column_entries(const pg::Spi& spi, std::string_view schema,
                                                std::string_view relation) {
  std::vector<SchemaMetadataEntry> out;
  out.reserve(spi.rows());
  for (uint64 i = 0; i < spi.rows(); ++i) {
    SchemaMetadataEntry e;
    std::string column = spi.text(i, 1).value_or("");
    // The definition is built while `column` still holds its text; the string is moved into the
    // entry only afterwards.
    e.definition = column_definition(schema, relation, column, spi.text(i, 2).value_or(""),
                                     spi.text(i, 3).value_or("f") == "t", spi.text(i, 4).value_or(""));
    e.schema_name = schema;
    e.relation_name = relation;
    e.column_name = std::move(column);
    e.entity_type = EntityType::Column;
    // Stays without a value when the column has no comment, which write_entries uses to skip its
    // embedding.
    e.comment = spi.text(i, 5);
    out.push_back(std::move(e));
  }
  return out;
}

// The statements of a crawl, parsed and planned once on a connection of their own: the column
// listing of a relation and the insert of one metadata row.
class RowInserter {
 public:
  // A static function and not a constructor, because resolving the vector type and preparing the
  // two plans can each fail and the error has to be returned. The insert is bound to the metadata
  // table of `kb`, so one object serves one knowledge base.
  static std::expected<std::unique_ptr<RowInserter>, OVRAError> open(std::string_view kb) {
    auto vector_type = vector_type_sql();
    if (!vector_type) return std::unexpected(std::move(vector_type.error()));
    // The parameters are all sent as text; the casts in the statement turn $4 into the entity type
    // and $7 and $8 into vectors.
    const std::string sql = std::format(
        "INSERT INTO {} (schema_name, relation_name, column_name, entity_type, definition, comment, definition_vector,"
        " comment_vector) VALUES ($1, $2, $3, $4::ovra.EntityType, $5, $6, $7::{}, $8::{})",
        metadata_table_sql(kb), *vector_type, *vector_type);
    auto out = std::unique_ptr<RowInserter>(new RowInserter);
    // One entry for each of $1 to $8; a column added to the insert needs another one here and in
    // the parameters that write_entries builds.
    constexpr Oid types[] = {TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID};
    auto plan = out->spi_.prepare(sql.c_str(), types);
    if (!plan) return std::unexpected(OVRAError(std::move(plan.error())));
    out->plan_.emplace(std::move(*plan));
    constexpr Oid column_types[] = {TEXTOID};
    // Planned once: a plan made anew for every relation would cost more than the listing itself.
    auto columns = out->spi_.prepare(columns_sql, column_types, CURSOR_OPT_GENERIC_PLAN);
    if (!columns) return std::unexpected(OVRAError(std::move(columns.error())));
    out->columns_.emplace(std::move(*columns));
    return out;
  }

  // Expects the eight values in the order of the column list in open.
  std::expected<void, OVRAError> insert(std::span<const pg::SpiParam> params) {
    const int rc = spi_.execute_plan(*plan_, params, false);
    if (rc != SPI_OK_INSERT) return spi_failure(rc);
    return {};
  }

  // Gives the same listing as get_columns, but through the kept plan. The entries are copied out
  // before it returns, so the next insert or listing may replace the connection's result.
  std::expected<std::vector<SchemaMetadataEntry>, OVRAError> columns(std::string_view schema,
                                                                     std::string_view relation) {
    const std::string target = qualified_text(schema, relation);
    const pg::SpiParam params[] = {text_param(target)};
    const int rc = spi_.execute_plan(*columns_, params, read_only_now());
    if (rc != SPI_OK_SELECT) return spi_failure(rc);
    return column_entries(spi_, schema, relation);
  }

 private:
  RowInserter() = default;
  pg::Spi spi_;
  std::optional<pg::SpiPlan> plan_;  // declared after spi_: freed before its connection ends
  // Must come after spi_ for the same reason as plan_. Both are optional because they stay empty
  // until open has prepared them.
  std::optional<pg::SpiPlan> columns_;
};

// The name comes from the knowledge base's name, so it is quoted before it is put into SQL.
std::string metadata_table_sql(std::string_view kb_name) {
  return "ovra_internal." + quote_ident(metadata_table_name(kb_name));
}

std::expected<std::string, OVRAError> vector_type_sql() { return pgvector_qualified("vector"); }

// Lists one kind of relation in a schema, ordered by name; an unknown schema gives an empty list.
// A relation without a comment keeps an absent one.
std::expected<std::vector<RelationListing>, OVRAError> get_relations(std::string_view schema, char kind) {
  // The kind is sent as text, so the single character needs a terminating zero: 'r' becomes "r",
  // which the query casts to \"char\".
  const char kind_text[2] = {kind, 0};
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(schema), text_param(kind_text)};
  const int rc = spi.execute(relations_sql, params, read_only_now());
  if (rc != SPI_OK_SELECT) return spi_failure(rc);
  std::vector<RelationListing> out;
  out.reserve(spi.rows());
  for (uint64 i = 0; i < spi.rows(); ++i) out.push_back({spi.text(i, 1).value_or(""), spi.text(i, 2)});
  return out;
}

// Opens a connection for a single listing. A relation that no longer exists gives an empty list,
// since to_regclass returns NULL for it.
std::expected<std::vector<SchemaMetadataEntry>, OVRAError> get_columns(std::string_view schema,
                                                                       std::string_view relation) {
  const std::string target = qualified_text(schema, relation);
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(target)};
  const int rc = spi.execute(columns_sql, params, read_only_now());
  if (rc != SPI_OK_SELECT) return spi_failure(rc);
  return column_entries(spi, schema, relation);
}

// write_entries relies on one vector for each text, in the same order.
std::expected<std::vector<std::vector<float>>, OVRAError> embed_texts(std::string_view model,
                                                                      std::span<const std::string_view> texts) {
  // Returns before the model cache is entered, which is the usual path for relations without any
  // comments.
  if (texts.empty()) return std::vector<std::vector<float>>{};
  return model_cache::with_cache([&](ModelCacheManager& c) { return c.encode_text_batch(model, texts); });
}

namespace {

// The rows of one relation before they are embedded: its own row, then its columns in attnum order.
std::expected<void, OVRAError> collect_relation(std::vector<SchemaMetadataEntry>& entries, std::string_view schema,
                                                std::string_view relation, std::optional<std::string> comment,
                                                EntityType type, RowInserter* rows) {
  // Appends to `entries` and keeps what is there, so a crawl can gather several relations. On an
  // error the relation's own row is already in the list, and the callers then give the list up.
  entries.push_back(relation_entry(std::string(schema), std::string(relation), type, std::move(comment)));
  auto columns = rows ? rows->columns(schema, relation) : get_columns(schema, relation);
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (auto& c : *columns) entries.push_back(std::move(c));
  return {};
}

// Embeds the definitions of `entries` in one batch and their comments in another, and inserts them.
std::expected<void, OVRAError> write_entries(std::string_view model, std::span<const SchemaMetadataEntry> entries,
                                             RowInserter& rows) {
  // The views point into the strings of `entries`, so those must stay unchanged until both batches
  // are embedded. Definitions line up with the entries by index, while the comments are packed
  // without gaps.
  std::vector<std::string_view> definitions, comments;
  definitions.reserve(entries.size());
  for (const auto& e : entries) {
    definitions.push_back(e.definition);
    if (e.comment) comments.push_back(*e.comment);
  }
  auto definition_vectors = embed_texts(model, definitions);
  if (!definition_vectors) return std::unexpected(std::move(definition_vectors.error()));
  auto comment_vectors = embed_texts(model, comments);
  if (!comment_vectors) return std::unexpected(std::move(comment_vectors.error()));

  // Walks the packed comment vectors separately. With three entries of which the first and third
  // have comments there are two vectors: entry 0 takes number 0, entry 1 takes none and is stored
  // with NULL, and entry 2 takes number 1.
  std::size_t next_comment = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::optional<std::string> comment_vector;
    if (e.comment) comment_vector = format_vector((*comment_vectors)[next_comment++]);
    const std::string definition_vector = format_vector((*definition_vectors)[i]);
    // The order must match the column list of the insert in RowInserter::open.
    const pg::SpiParam params[] = {text_param(e.schema_name),
                                   text_param(e.relation_name),
                                   optional_text(e.column_name),
                                   text_param(entity_type_label(e.entity_type)),
                                   text_param(e.definition),
                                   optional_text(e.comment),
                                   text_param(definition_vector),
                                   optional_text(comment_vector)};
    if (auto ok = rows.insert(params); !ok) return ok;
  }
  return {};
}

// A crawl embeds the rows of several relations together, up to this many rows or text bytes.
constexpr std::size_t crawl_batch_rows = 512;
// 4 << 20 is 4194304 bytes. Both limits are tested after a whole relation has been added, so a
// batch can pass them: 500 waiting rows and a relation of 40 make 540, which are then written
// together.
constexpr std::size_t crawl_batch_bytes = 4 << 20;

}  // namespace

// `rows` may be null, in which case an inserter is opened for this call alone. A given one must
// have been opened for the same `kb`, because its insert names that table.
std::expected<void, OVRAError> crawl_relation(std::string_view kb, std::string_view model, std::string_view schema,
                                              std::string_view relation, std::optional<std::string> comment,
                                              EntityType type, RowInserter* rows) {
  // Keeps the inserter opened here alive until the rows are written; `rows` merely points to it.
  std::unique_ptr<RowInserter> own;
  if (!rows) {
    auto opened = RowInserter::open(kb);
    if (!opened) return std::unexpected(std::move(opened.error()));
    own = std::move(*opened);
    rows = own.get();
  }
  std::vector<SchemaMetadataEntry> entries;
  if (auto ok = collect_relation(entries, schema, relation, std::move(comment), type, rows); !ok) return ok;
  return write_entries(model, entries, *rows);
}

// One inserter serves the whole crawl, so its plans are made once. Rows of different relations,
// and of different schemas, may share an embedding batch.
std::expected<void, OVRAError> crawl_schemas(std::string_view kb, std::string_view model,
                                             std::span<const std::string> schemas) {
  auto rows = RowInserter::open(kb);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SchemaMetadataEntry> pending;
  std::size_t pending_bytes = 0;
  // Empties the batch whatever the outcome, because both callers give up the crawl on a failure.
  auto flush = [&]() -> std::expected<void, OVRAError> {
    auto ok = write_entries(model, pending, **rows);
    pending.clear();
    pending_bytes = 0;
    return ok;
  };
  for (const auto& schema : schemas) {
    pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION,
               std::format("Crawling schema '{}' for semantic KB '{}'", schema, kb));
    // Only ordinary tables ('r') and views ('v') are crawled, tables first; partitioned tables,
    // materialized views and foreign tables have other kinds and are passed over.
    for (auto [kind, type] : {std::pair{'r', EntityType::Table}, std::pair{'v', EntityType::View}}) {
      // The listing is copied and its connection ended before this returns. SPI connections nest,
      // so the one held by `rows` is then the current one again.
      auto relations = get_relations(schema, kind);
      if (!relations) return std::unexpected(std::move(relations.error()));
      for (auto& r : *relations) {
        // Marks where the new relation's rows begin, so that the loop below adds only their bytes
        // and does not count earlier ones twice.
        const std::size_t before = pending.size();
        if (auto ok = collect_relation(pending, schema, r.name, std::move(r.comment), type, rows->get()); !ok)
          return ok;
        for (std::size_t i = before; i < pending.size(); ++i)
          pending_bytes += pending[i].definition.size() + (pending[i].comment ? pending[i].comment->size() : 0);
        if (pending.size() >= crawl_batch_rows || pending_bytes >= crawl_batch_bytes)
          if (auto ok = flush(); !ok) return ok;
      }
    }
  }
  // Writes what is left below the limits. With nothing waiting it embeds and inserts nothing and
  // succeeds.
  return flush();
}

// Column rows carry the same schema and relation name as the row of their relation, so one
// statement removes them all. Finding no rows is not an error.
std::expected<void, OVRAError> delete_relation_metadata(std::string_view kb, std::string_view schema,
                                                        std::string_view relation) {
  const std::string sql =
      std::format("DELETE FROM {} WHERE schema_name = $1 AND relation_name = $2", metadata_table_sql(kb));
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(schema), text_param(relation)};
  const int rc = spi.execute(sql.c_str(), params, false);
  if (rc != SPI_OK_DELETE) return spi_failure(rc);
  return {};
}

// Rebuilds one relation's rows from the catalog as it is now, including the case where the
// relation has been dropped.
std::expected<void, OVRAError> recrawl_relation(std::string_view kb, std::string_view model, std::string_view schema,
                                                std::string_view relation) {
  // Goes first because the insert has no conflict clause to replace old rows, and because a
  // dropped relation must lose its rows as well.
  if (auto ok = delete_relation_metadata(kb, schema, relation); !ok) return ok;
  std::optional<std::string> kind, comment;
  {
    // The block ends this connection before crawl_relation opens its own; kind and comment are
    // copied out first.
    pg::Spi spi;
    const pg::SpiParam params[] = {text_param(schema), text_param(relation)};
    const int rc = spi.execute(relation_kind_sql, params, read_only_now());
    if (rc != SPI_OK_SELECT) return spi_failure(rc);
    // The relation no longer exists: its rows are deleted and there is nothing to crawl.
    if (spi.rows() == 0) return {};
    kind = spi.text(0, 1);
    comment = spi.text(0, 2);
  }
  if (kind == "r") return crawl_relation(kb, model, schema, relation, std::move(comment), EntityType::Table);
  if (kind == "v") return crawl_relation(kb, model, schema, relation, std::move(comment), EntityType::View);
  // Any other kind ends with its old rows deleted and none written, in line with crawl_schemas,
  // which does not list such relations.
  return {};
}

// Matches by name and kind, so a renamed relation counts as gone under its old name. Rows of its
// columns go too, since they carry the same names. A column dropped from a relation that still
// exists is not noticed here; recrawl_relation handles that.
std::expected<void, OVRAError> delete_vanished_relations(std::string_view kb) {
  const std::string sql = std::format(
      "DELETE FROM {} m WHERE NOT EXISTS (SELECT FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = m.schema_name AND c.relname = m.relation_name AND c.relkind IN ('r', 'v'))",
      metadata_table_sql(kb));
  pg::Spi spi;
  const int rc = spi.execute(sql.c_str(), {}, false);
  if (rc != SPI_OK_DELETE) return spi_failure(rc);
  return {};
}

}  // namespace ovra::semantic_kb
