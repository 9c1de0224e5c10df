// The volume SQL functions: create_volume, delete_volume, list_volumes, list_volume_content,
// read_volume_file, write_volume_data and delete_volume_file.
#include "volumes/volumes.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"
#include "sql_utility.hpp"

extern "C" {
#include "utils/builtins.h"
#include "utils/memutils.h"
}

#include <array>
#include <format>
#include <stdexcept>
#include <vector>

namespace {

namespace volumes = ovra::volumes;

// Returns the value with its surrounding quotes, ready to be placed in a statement: it's becomes
// 'it''s'. The copy supplies the terminating NUL that quote_literal_cstr reads up to and a
// string_view does not promise.
std::string quote_literal(std::string_view value) {
  std::string owned(value);
  return ovra::pg::call([&] {
    char* quoted = quote_literal_cstr(owned.c_str());
    std::string out(quoted);
    pfree(quoted);
    return out;
  });
}

// No leading or trailing "/", then exactly one trailing "/": "", "/" and NULL all name the root.
std::string normalise_volume_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Slashes inside the path stay as they are: "/a/b//" becomes "a/b/".
  return std::string(path) + "/";
}

// Arguments count from 0, in the message as well. It has to run before the argument is read.
void require_argument(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) throw std::runtime_error(std::format("argument {} must not be null", n));
}

}  // namespace

// Checks and normalises the arguments, then hands them as four quoted literals to
// dravo.create_foreign_table. Argument 2, the path, is the one that may be NULL, which is why the
// null check leaves it out. The table_type option written here is the mark by which
// list_volumes_wrapper later finds volumes.
OVRA_SQL_FUNCTION(create_volume_wrapper) {
  for (int n : {0, 1, 3}) require_argument(fcinfo, n);
  const std::string_view name = ovra::pg::text_arg(fcinfo, 0);
  const std::string_view server_name = ovra::pg::text_arg(fcinfo, 1);
  const std::string_view data_format = ovra::pg::text_arg(fcinfo, 3);
  // The labels are matched exactly, so "text" is refused. The JSON built below relies on this
  // check, because it inserts the label unescaped.
  if (data_format != "Text" && data_format != "Image" && data_format != "Pdf")
    return std::unexpected(ovra::pg::ErrorValue(std::format("Invalid data format: {}", data_format)));
  if (auto valid = ovra::validate_unquoted_identifier(name, "Volume"); !valid) return std::unexpected(ovra::pg::ErrorValue(valid.error()));
  const std::string path = normalise_volume_path(PG_ARGISNULL(2) ? std::string_view() : ovra::pg::text_arg(fcinfo, 2));
  // The data format is one of three plain labels, so the object needs no escaping.
  const std::string options = std::format("{{\"data_format\":\"{}\",\"table_type\":\"ovra-volume\"}}", data_format);
  const std::string statement = std::format("SELECT dravo.create_foreign_table({}, {}, {}, {})", quote_literal(name), quote_literal(server_name),
                                            quote_literal(path), quote_literal(options));
  ovra::pg::Spi spi;
  if (int rc = spi.execute(statement.c_str()); rc < 0)
    return std::unexpected(ovra::pg::ErrorValue(std::format("Error creating volume: SPI error: {}", SPI_result_code_string(rc))));
  PG_RETURN_VOID();
}

// The schema and relation are quoted as identifiers because a DROP statement takes no bound
// parameters. With IF EXISTS, a table that is already gone raises a notice, not an error.
// PostgreSQL itself checks ownership when it runs the DROP.
OVRA_SQL_FUNCTION(delete_volume_wrapper) {
  const auto volume = volumes::resolve_volume_name(ovra::pg::text_arg(fcinfo, 0));
  const std::string statement =
      std::format("DROP FOREIGN TABLE IF EXISTS {}.{}", volumes::quote_identifier(volume.schema), volumes::quote_identifier(volume.relation));
  ovra::pg::Spi spi;
  if (int rc = spi.execute(statement.c_str()); rc < 0)
    return std::unexpected(ovra::pg::ErrorValue(std::format("Error deleting volume: SPI error: {}", SPI_result_code_string(rc))));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(list_volumes_wrapper) {
  // The inner join on table_type leaves out foreign tables that are not volumes, while the left
  // join on path keeps a volume without that option and shows its path as ''. Functions and
  // operators are qualified with pg_catalog so that the session's search_path cannot put others in
  // their place.
  static constexpr const char* query =
      "SELECT n.nspname::pg_catalog.text AS schema, c.relname::pg_catalog.text AS volume,"
      " s.srvname::pg_catalog.text AS storage_location, COALESCE(p.option_value, '') AS path"
      " FROM pg_catalog.pg_foreign_table ft"
      " JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) ft.ftrelid"
      " JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) ft.ftserver"
      " JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace"
      " JOIN LATERAL pg_catalog.pg_options_to_table(ft.ftoptions) t"
      "  ON t.option_name OPERATOR(pg_catalog.=) 'table_type' AND t.option_value OPERATOR(pg_catalog.=) 'ovra-volume'"
      " LEFT JOIN LATERAL pg_catalog.pg_options_to_table(ft.ftoptions) p ON p.option_name OPERATOR(pg_catalog.=) 'path'";
  // The rows are copied into C++ strings so that they survive the end of the inner block, where
  // the SPI connection closes and its result memory goes.
  std::vector<std::array<std::optional<std::string>, 4>> rows;
  {
    ovra::pg::Spi spi;
    int rc = spi.execute(query, {}, true);
    if (rc != SPI_OK_SELECT)
      return std::unexpected(ovra::pg::ErrorValue(std::format("Error listing volumes: SPI error: {}", SPI_result_code_string(rc))));
    rows.reserve(spi.rows());
    for (uint64 row = 0; row < spi.rows(); ++row) rows.push_back({spi.text(row, 1), spi.text(row, 2), spi.text(row, 3), spi.text(row, 4)});
  }
  ovra::pg::Tuplestore out(fcinfo);
  for (const auto& row : rows) {
    Datum values[4];
    bool nulls[4];
    for (std::size_t i = 0; i < 4; ++i) {
      nulls[i] = !row[i].has_value();
      // A missing value needs only a placeholder Datum, because its null flag is what counts.
      values[i] = nulls[i] ? Datum(0) : ovra::pg::text_datum(*row[i]);
    }
    out.put(values, nulls);
  }
  return ovra::pg::Tuplestore::done();
}

// Resolves the name, checks the read privilege, and only then contacts the store. The whole
// listing is gathered and reduced to three plain fields before the result is built, so a failed
// listing returns no rows at all.
OVRA_SQL_FUNCTION(list_volume_content_extern_wrapper) {
  const auto volume = volumes::resolve_volume_name(ovra::pg::text_arg(fcinfo, 0));
  volumes::require_privilege(volume, volumes::Access::Read);
  struct Row {
    std::string file_name;
    std::int64_t size;
    std::string last_modified;
  };
  std::vector<Row> rows;
  {
    // Both parts of the name are passed already quoted as identifiers. Of the pair that comes
    // back, only the second member, the entries, is used here.
    auto listed = volumes::list_all_volume_files(volumes::quote_identifier(volume.schema), volumes::quote_identifier(volume.relation));
    if (!listed) throw std::runtime_error("list_volume_files error: " + listed.error().debug());
    auto& entries = listed->second;
    rows.reserve(entries.size());
    // Each key is moved out of its entry, so `entries` must not be read for names after this loop.
    // The size is cast because SQL's bigint is signed.
    for (auto& entry : entries)
      rows.push_back(Row{std::move(entry.key), static_cast<std::int64_t>(entry.meta.size), volumes::format_last_modified(entry.meta.last_modified)});
  }  // the store goes before the first row
  ovra::pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A long listing can still be cancelled while its rows are written: 10,000 rows give three
    // checks, at 0, 4096 and 8192.
    if (i % 4096 == 0) ovra::pg::check_for_interrupts();
    Datum values[] = {ovra::pg::text_result(rows[i].file_name), Int64GetDatum(rows[i].size), ovra::pg::text_datum(rows[i].last_modified)};
    const bool nulls[] = {false, false, false};
    out.put(values, nulls);
    // The two texts are freed row by row; otherwise a large listing would hold two allocations for
    // each file until the function's memory context is reset. The size in values[1] is not a text
    // allocation and is left alone.
    ovra::pg::call([&] {
      pfree(DatumGetPointer(values[0]));
      pfree(DatumGetPointer(values[2]));
    });
  }
  return ovra::pg::Tuplestore::done();
}

OVRA_SQL_FUNCTION(read_volume_file_wrapper) {
  const auto volume = volumes::resolve_volume_name(ovra::pg::text_arg(fcinfo, 0));
  // The privilege is checked before the store is asked, so a caller without it learns nothing
  // about whether the file exists.
  volumes::require_privilege(volume, volumes::Access::Read);
  const std::string_view name = ovra::pg::text_arg(fcinfo, 1);
  auto bytes = volumes::read_volume_file(volume, name);
  if (!bytes) return std::unexpected(ovra::pg::ErrorValue(bytes.error()));
  // A larger value would wrap the length a bytea is built with.
  if (bytes->size() > MaxAllocSize - VARHDRSZ)
    return std::unexpected(ovra::pg::ErrorValue(std::format("file {} holds {} bytes, more than a bytea value can hold", name, bytes->size())));
  // text and bytea share the same layout, a length header followed by the bytes, so the text
  // builder serves for a bytea too. At most 1,073,741,819 bytes get this far: MaxAllocSize less
  // the 4-byte header.
  return ovra::pg::text_datum(*bytes);
}

OVRA_SQL_FUNCTION(write_volume_data_wrapper) {
  const auto volume = volumes::resolve_volume_name(ovra::pg::text_arg(fcinfo, 0));
  // Checked before the file name and the data are read from the arguments, so nothing is written
  // without the privilege.
  volumes::require_privilege(volume, volumes::Access::Write);
  auto written = volumes::write_volume_data(volume, ovra::pg::text_arg(fcinfo, 1), ovra::pg::varlena_view(PG_GETARG_DATUM(2)));
  if (!written) return std::unexpected(ovra::pg::ErrorValue(written.error()));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(delete_volume_file_wrapper) {
  const auto volume = volumes::resolve_volume_name(ovra::pg::text_arg(fcinfo, 0));
  // Deleting has its own access kind, separate from the Write that write_volume_data_wrapper asks
  // for.
  volumes::require_privilege(volume, volumes::Access::Delete);
  auto deleted = volumes::delete_volume_file(volume, ovra::pg::text_arg(fcinfo, 1));
  if (!deleted) return std::unexpected(ovra::pg::ErrorValue(deleted.error()));
  PG_RETURN_VOID();
}
