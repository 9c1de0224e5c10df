// One DDL event applied to a semantic knowledge base: a create or alter crawls the relation again,
// a drop removes its rows, a comment is read again and embedded. Live knowledge bases get here
// from the event triggers inside the DDL's own transaction; queued events come from the
// background runnable.
#include "semantic_kb/ddl.hpp"

#include "semantic_kb/crawler.hpp"

#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pipeline/catalog_sql.hpp"

#include <format>

namespace ovra::semantic_kb {
namespace {

using namespace catalog_sql;

// Puts the SPI result code into the error as its symbolic name, and fits a std::expected of
// whatever value type the caller returns.
std::unexpected<OVRAError> spi_failure(int rc) {
  return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
}

// The LEFT JOIN keeps a live column that has no comment as a row with a null description, so zero
// rows means the column or its relation is gone. to_regclass gives null for an unknown relation
// instead of raising an error.
constexpr const char* column_comment_sql =
    "SELECT d.description FROM pg_attribute a"
    " LEFT JOIN pg_description d ON d.objoid = a.attrelid AND d.classoid = 'pg_class'::regclass"
    "  AND d.objsubid = a.attnum"
    " WHERE a.attrelid = to_regclass($1) AND a.attname = $2 AND a.attnum > 0 AND NOT a.attisdropped";

// objsubid 0 is the relation's own comment; column comments carry their attnum there. Names are
// compared as plain data here, so they must not be quoted.
constexpr const char* relation_comment_sql =
    "SELECT d.description FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
    " LEFT JOIN pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_class'::regclass AND d.objsubid = 0"
    " WHERE n.nspname = $1 AND c.relname = $2";

// Takes the comment from the catalogue and not from the event, so a late or repeated event still
// stores what the catalogue holds now.
std::expected<void, OVRAError> handle_comment(std::string_view kb, std::string_view model, std::string_view schema,
                                              std::string_view relation, const std::optional<std::string>& column) {
  std::optional<std::string> comment;
  {
    pg::Spi spi;
    int rc;
    if (column) {
      // to_regclass parses its argument as SQL identifiers: without quotes, MyTable would be
      // looked up as mytable.
      const std::string target = quote_qualified(std::string(schema), std::string(relation));
      const pg::SpiParam params[] = {text_param(target), text_param(*column)};
      rc = spi.execute(column_comment_sql, params, read_only_now());
    } else {
      const pg::SpiParam params[] = {text_param(schema), text_param(relation)};
      rc = spi.execute(relation_comment_sql, params, read_only_now());
    }
    if (rc != SPI_OK_SELECT) return spi_failure(rc);
    if (spi.rows() == 0) {
      // The column is gone: nothing to update. The relation is gone: so are its rows.
      if (column) return {};
      return delete_relation_metadata(kb, schema, relation);
    }
    // Stays empty when the object exists without a comment, as after COMMENT ... IS NULL.
    comment = spi.text(0, 1);
  }
  std::optional<std::string> vector;
  // A removed comment skips the model call and leaves `vector` empty too, so the update clears
  // both columns together.
  if (comment) {
    const std::string_view texts[] = {*comment};
    auto vectors = embed_texts(model, texts);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    if (vectors->empty()) return std::unexpected(OVRAError(error::NoResult{}));
    vector = format_vector(vectors->front());
  }
  auto vector_type = vector_type_sql();
  if (!vector_type) return std::unexpected(std::move(vector_type.error()));
  // The relation's own row is the one with a null column_name, which `= $5` could never match. For
  // column price the filter is `column_name = $5` with five parameters; for the relation it is
  // `column_name IS NULL` with four.
  const std::string sql = std::format(
      "UPDATE {} SET comment = $1, comment_vector = $2::{} WHERE schema_name = $3 AND relation_name = $4 AND {}",
      metadata_table_sql(kb), *vector_type, column ? "column_name = $5" : "column_name IS NULL");
  const pg::SpiParam null_text{TEXTOID, Datum(0), true};
  const pg::SpiParam params[] = {comment ? text_param(*comment) : null_text, vector ? text_param(*vector) : null_text,
                                 text_param(schema), text_param(relation), column ? text_param(*column) : null_text};
  pg::Spi spi;
  // The span drops the fifth parameter when the statement has no $5.
  const int rc = spi.execute(sql.c_str(), std::span(params, column ? 5 : 4), false);
  // An update that matches no row also returns SPI_OK_UPDATE, so a comment on a relation without
  // metadata rows succeeds.
  if (rc != SPI_OK_UPDATE) return spi_failure(rc);
  return {};
}

}  // namespace

// The tag alone picks the branch; `object_type` only reaches the log.
std::expected<void, OVRAError> process_ddl_event(std::string_view kb, std::string_view model, std::string_view tag,
                                                 std::string_view object_type, std::string_view schema,
                                                 std::string_view relation,
                                                 const std::optional<std::string>& column) {
  pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Processing DDL event for KB '{}': {} {} {}.{}{}", kb, tag, object_type, schema, relation,
                         column ? "." + *column : std::string()));
  if (tag.starts_with("CREATE") || tag.starts_with("ALTER")) {
    // If table a was renamed to b and the event names b, this writes the rows of b, and the call
    // after it removes those of a.
    if (auto ok = recrawl_relation(kb, model, schema, relation); !ok) return ok;
    // A rename or a move leaves rows under a name the catalogue no longer has.
    return delete_vanished_relations(kb);
  }
  if (tag.starts_with("DROP")) return delete_relation_metadata(kb, schema, relation);
  if (tag == "COMMENT") return handle_comment(kb, model, schema, relation, column);
  pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Unhandled DDL command tag '{}' for semantic KB '{}'", tag, kb));
  // Success, since an error raised inside an event trigger would abort the user's own DDL
  // statement.
  return {};
}

}  // namespace ovra::semantic_kb

OVRA_SQL_FUNCTION(skb_process_ddl_event_wrapper) {
  constexpr const char* names[] = {"kb_name", "model_name", "command_tag", "object_type", "schema_name",
                                   "relation_name"};
  std::string args[6];
  // The first six arguments are required, and `names` must keep their order for the error to name
  // the right one.
  for (int i = 0; i < 6; ++i) {
    if (PG_ARGISNULL(i))
      return std::unexpected(ovra::pg::ErrorValue(
          ovra::OVRAError(ovra::error::Generic{std::format("argument \"{}\" must not be null", names[i])})));
    args[i] = std::string(ovra::pg::text_arg(fcinfo, i));
  }
  std::optional<std::string> column;
  // Null means the event concerns the relation itself; a non-null value selects one of its
  // columns.
  if (!PG_ARGISNULL(6)) column = std::string(ovra::pg::text_arg(fcinfo, 6));
  auto ok = ovra::semantic_kb::process_ddl_event(args[0], args[1], args[2], args[3], args[4], args[5], column);
  if (!ok) return std::unexpected(ovra::pg::ErrorValue(ok.error()));
  return Datum(0);
}
