// The checks of table sources and the readers of their full reads.
#include "pipeline/source_checks.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pipeline/registry_values.hpp"
#include "sql_utility.hpp"

#include <format>
#include <stdexcept>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {
namespace {

// The result is copied into a std::string inside the callback, so nothing here depends on how long
// the server keeps its own buffer. Quotes are added only where a part needs them: schema public
// and relation Docs give public."Docs".
std::string quoted_qualified(const std::string& schema, const std::string& relation) {
  return pg::call([&] { return std::string(quote_qualified_identifier(schema.c_str(), relation.c_str())); });
}

// The returned text includes its surrounding quotes, so the format strings below leave their
// placeholders bare. A quote inside is doubled: O'Brien becomes 'O''Brien'.
std::string literal(const std::string& text) {
  return pg::call([&] { return std::string(quote_literal_cstr(text.c_str())); });
}

// The column's row of information_schema.columns, with every operator named by its schema: the
// view's columns are of domain types, which a caller's search path could otherwise match first.
std::string column_filter(const std::string& schema, const std::string& relation, const std::string& column) {
  // The fragment starts at FROM, so each caller puts its own select list in front of it. The view
  // lists only columns the current user owns or holds some privilege on, so a column hidden from
  // the user looks the same as one that does not exist.
  return std::format(
      "FROM information_schema.columns c WHERE c.table_schema::pg_catalog.text OPERATOR(pg_catalog.=) {}"
      " AND c.table_name::pg_catalog.text OPERATOR(pg_catalog.=) {}"
      " AND c.column_name::pg_catalog.text OPERATOR(pg_catalog.=) {}",
      literal(schema), literal(relation), literal(column));
}

}  // namespace

// The name is quoted twice, first as an identifier and then as a string literal, because
// to_regclass takes text and parses it as a qualified name. Table Docs in schema public is passed
// as 'public."Docs"'; without the inner quoting it would be folded to docs.
std::expected<void, OVRAError> ensure_relation_exists(const std::string& schema, const std::string& relation) {
  const std::string name = quoted_qualified(schema, relation);
  const std::string sql = std::format("SELECT pg_catalog.to_regclass({}) IS NOT NULL", literal(name));
  auto exists = spi_get_one_readonly<bool>(sql.c_str());
  if (!exists) return std::unexpected(OVRAError(std::move(exists.error())));
  // The outer optional is empty for a NULL result, the inner value is the answer; both must hold
  // for the relation to count as existing.
  if (*exists && **exists) return {};
  return std::unexpected(OVRAError(error::MissingSource{name}));
}

// The query has three outcomes: false when the schema or the table is refused, NULL when no such
// relation exists, true when it may be read. Only false becomes an error here, so a success does
// not prove that the relation exists; ensure_relation_exists answers that.
std::expected<void, OVRAError> ensure_select_privilege(const std::string& schema, const std::string& relation) {
  const std::string name = quoted_qualified(schema, relation);
  const std::string lit = literal(name);
  // A schema the caller may not use is a refusal, not the error that resolving a name in it would
  // raise: a pipeline whose source the caller cannot reach must still load (for its metrics, say).
  const std::string sql = std::format(
      "SELECT CASE WHEN s.oid IS NOT NULL AND NOT pg_catalog.has_schema_privilege(s.oid, 'USAGE') THEN false"
      " WHEN pg_catalog.to_regclass({0}) IS NULL THEN NULL"
      " ELSE pg_catalog.has_table_privilege(current_user, {0}, 'SELECT') END"
      " FROM (SELECT (SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname OPERATOR(pg_catalog.=) {1}) AS oid) s",
      lit, literal(schema));
  // The namespace lookup is a scalar subquery, so an unknown schema still leaves one row, with a
  // NULL oid. The first CASE arm is then skipped, to_regclass finds nothing and the result is
  // NULL. The USAGE arm has to stay ahead of the to_regclass arm, since CASE stops at the first
  // match and the name is then never resolved in a schema the user may not enter.
  auto allowed = spi_get_one_readonly<bool>(sql.c_str());
  if (!allowed) return std::unexpected(OVRAError(std::move(allowed.error())));
  // NULL passes on purpose of the contract above: a missing relation is not a permission problem.
  if (*allowed && !**allowed) return std::unexpected(OVRAError(error::Generic{"permission denied for table " + name}));
  return {};
}

std::expected<bool, OVRAError> column_is_integer(const std::string& schema, const std::string& relation,
                                                 const std::string& column) {
  // The privilege check runs before the existence check because the latter resolves the name
  // directly, which raises a server error when the user lacks USAGE on the schema. In this order
  // that case comes back as an ordinary refusal.
  if (auto ok = ensure_select_privilege(schema, relation); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_relation_exists(schema, relation); !ok) return std::unexpected(std::move(ok.error()));
  // The inner SELECT is a scalar subquery, so a column that is not found gives one row holding
  // NULL instead of no row. That keeps "not an integer" (false, as for numeric) apart from "no
  // such column" (NULL).
  const std::string sql = std::format(
      "SELECT (SELECT c.data_type::pg_catalog.text OPERATOR(pg_catalog.=) ANY "
      "(ARRAY['smallint', 'integer', 'bigint']::pg_catalog.text[]) {})",
      column_filter(schema, relation, column));
  auto integer = spi_get_one_readonly<bool>(sql.c_str());
  if (!integer)
    return std::unexpected(OVRAError(error::Generic{std::format("unable to check if the column {}.{}.{} is an integer type: {}",
                                                                schema, relation, column, integer.error().message())}));
  // NULL means that column_filter matched nothing; the relation itself was already confirmed
  // above.
  if (!*integer) return std::unexpected(OVRAError(error::MissingTableColumn{column, schema + "." + relation}));
  return **integer;
}

// Runs without the privilege and existence checks, so a missing relation is reported as
// MissingTableColumn, just like a missing column. A text column yields {"text", false}; a column
// of an extension's type named vector yields {"vector", true}.
std::expected<ColumnTypeInfo, OVRAError> read_column_type_info_unchecked(const std::string& schema,
                                                                         const std::string& relation,
                                                                         const std::string& column) {
  // The filter matches at most one row, and the aggregates are there to turn zero rows into one
  // row of NULLs. Both values can then be read by the same two-column reader whether or not the
  // column exists.
  const std::string sql = std::format(
      "SELECT pg_catalog.max(CASE WHEN c.data_type::pg_catalog.text OPERATOR(pg_catalog.=) 'USER-DEFINED'"
      " THEN c.udt_name::pg_catalog.text ELSE c.data_type::pg_catalog.text END),"
      " pg_catalog.bool_or(c.data_type::pg_catalog.text OPERATOR(pg_catalog.=) 'USER-DEFINED') {}",
      column_filter(schema, relation, column));
  auto info = spi_get_two_readonly<std::string, bool>(sql.c_str());
  if (!info)
    return std::unexpected(OVRAError(error::Generic{std::format("unable to look up the SQL type of column {}.{}.{}: {}",
                                                                schema, relation, column, info.error().message())}));
  // Both aggregates are NULL together when no row matched; testing both also guards the two
  // dereferences below.
  if (!info->first || !info->second)
    return std::unexpected(OVRAError(error::MissingTableColumn{column, schema + "." + relation}));
  return ColumnTypeInfo{std::move(*info->first), *info->second};
}

std::expected<void, OVRAError> assert_source_column_compatible(const PipelineSourceTable& source,
                                                               std::string_view expected_sql_type,
                                                               std::string_view expected_kind,
                                                               std::string_view step_name) {
  auto info = read_column_type_info_unchecked(source.schema, source.table, source.data_column);
  if (!info) return std::unexpected(std::move(info.error()));
  // Starts as true, so an expected type other than the exact spellings "TEXT" and "BYTEA" accepts
  // every column. The strings have to match those that expected_input_description returns.
  bool accepted = true;
  // A user-defined type is let through for either expectation. For built-in types only bytea
  // matters: an integer column passes for TEXT, while a text column is refused for BYTEA.
  if (info->user_defined)
    accepted = true;
  else if (expected_sql_type == "TEXT")
    accepted = info->type_name != "bytea";
  else if (expected_sql_type == "BYTEA")
    accepted = info->type_name == "bytea";
  if (accepted) return {};
  return std::unexpected(OVRAError(error::PipelineSourceTypeMismatch{std::format(
      "Pipeline data error: source column '{}.{}.{}' has SQL type '{}', but the {} step is configured to expect {} "
      "input ({}).",
      source.schema, source.table, source.data_column, info->type_name, step_name, expected_kind, expected_sql_type)}));
}

namespace {

std::expected<std::vector<std::pair<std::string, std::string>>, OVRAError> read_all(const PipelineSourceTable& source,
                                                                                    const pg::SpiTuples& rows,
                                                                                    bool as_bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.count);
  for (uint64 i = 0; i < rows.count; ++i) {
    const pg::SpiRow row = rows.row(i);
    // The optional reader keeps a NULL key apart from a failed read: the failure is returned as an
    // error, the NULL throws, as a full read must name each row.
    auto key = get_row_value_optional<std::string>(row, source.key_column);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) throw std::logic_error("source key column " + source.key_column + " holds NULL");
    std::expected<std::optional<std::string>, OVRAError> value;
    if (as_bytes) {
      // A bytea column: the bytes as they are.
      const int number = pg::call([&] { return SPI_fnumber(row.desc, source.data_column.c_str()); });
      // SPI_fnumber gives a negative number for an unknown name and also for system columns, so
      // anything that is not positive is refused.
      if (number <= 0)
        return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(SPI_ERROR_NOATTRIBUTE))));
      // The type is checked before the value is fetched, because the datum is later treated as a
      // variable-length value; an integer's datum is no pointer and could not be read that way.
      if (pg::call([&] { return SPI_gettypeid(row.desc, number); }) != BYTEAOID)
        return std::unexpected(OVRAError(pg::SpiError::datum("column " + source.data_column + " cannot be read as bytea")));
      bool is_null = false;
      Datum datum = pg::call([&] { return SPI_getbinval(row.tuple, row.desc, number, &is_null); });
      // The null flag is tested first, since the datum means nothing when it is set. The string is
      // built from a view with its length, so zero bytes in the data are kept.
      value = is_null ? std::optional<std::string>() : std::optional<std::string>(std::string(pg::varlena_view(datum)));
    } else {
      value = get_row_value_optional<std::string>(row, source.data_column);
      if (!value) return std::unexpected(std::move(value.error()));
    }
    // Each row adds exactly one pair, so the output has the order and size of the result. A NULL
    // value and an empty one can no longer be told apart after this.
    out.emplace_back(std::move(**key), value->value_or(std::string()));
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, std::string>>, OVRAError> read_all_as_text(
    const PipelineSourceTable& source, const pg::SpiTuples& rows) {
  // Here the data column must already be text or varchar in the result; a bytea column fails in
  // the row reader.
  return read_all(source, rows, false);
}

std::expected<std::vector<std::pair<std::string, std::string>>, OVRAError> read_all_as_bytes(
    const PipelineSourceTable& source, const pg::SpiTuples& rows) {
  return read_all(source, rows, true);
}

}  // namespace ovra
