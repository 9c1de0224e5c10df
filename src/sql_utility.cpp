// Single-value SPI queries, the cancellable sleep and identifier checks.
#include "sql_utility.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"

#include <algorithm>
#include <cstring>
#include <format>

extern "C" {
#include "access/transam.h"
#include "catalog/pg_type_d.h"
}

namespace ovra {
namespace {

// Runs a query through SPI for its first row and converts one or two columns into owned C++
// values; a cancellable sleep and an identifier check stand beside it. The public templates
// forward to one or two, which let first_row connect and execute, then call read_column while the
// connection is still open. A SQL null becomes an empty optional, whereas a failed query, a
// missing row or an unsuitable type becomes an SpiError. Only the type combinations instantiated
// further down can be linked from other sources.
template <class T>
constexpr std::string_view requested_type_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "bigint";
  else
    return "jsonb";
}

template <class T>
SpiValue<T> read_column(SPITupleTable* table, int column) {
  TupleDesc desc = table->tupdesc;
  // SPI counts columns from 1. Asking for a pair from a one-column query ends here when column 2
  // is read.
  if (column > desc->natts) return std::unexpected(pg::SpiError::result(SPI_result_code_string(SPI_ERROR_NOATTRIBUTE)));
  HeapTuple tuple = table->vals[0];
  bool is_null = false;
  Datum datum = pg::call([&] { return SPI_getbinval(tuple, desc, column, &is_null); });
  // Null is answered before the type is looked at, so a null in a column of an unsuitable type is
  // an empty value, not an error.
  if (is_null) return std::optional<T>();
  Oid type = SPI_gettypeid(desc, column);

  auto incompatible = [&]() -> SpiValue<T> {
    std::string found = pg::call([type] { return format_type_be(type); });
    return std::unexpected(pg::SpiError::datum(
        std::format("a column of type {} cannot be read as {}", found, requested_type_name<T>())));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (type == NAMEOID) return std::optional<T>(std::string(NameStr(*DatumGetName(datum))));
    if (type != TEXTOID && type != VARCHAROID && type != BPCHAROID) return incompatible();
    return std::optional<T>(std::string(pg::varlena_view(datum)));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (type != BOOLOID) return incompatible();
    return std::optional<T>(DatumGetBool(datum));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Narrower integers widen without loss. Numeric is refused, so a sum over a bigint column
    // needs a cast in the query.
    if (type == INT8OID) return std::optional<T>(DatumGetInt64(datum));
    if (type == INT4OID) return std::optional<T>(DatumGetInt32(datum));
    if (type == INT2OID) return std::optional<T>(DatumGetInt16(datum));
    return incompatible();
  } else {
    std::expected<json::Value, json::Error> value;
    if (type == JSONBOID)
      value = pg::jsonb_to_value(datum);
    else if (type == JSONOID)
      value = pg::json_to_value(datum);
    else
      return incompatible();
    if (!value) return std::unexpected(pg::SpiError::datum(value.error().message()));
    return std::optional<T>(std::move(*value));
  }
}

// Runs `sql` for its first row and hands the tuple table to `read` while still connected, so the
// values are copied out of SPI's memory before it is released.
template <class R, class Read>
R first_row(const char* sql, std::span<const pg::SpiParam> args, Read read) {
  pg::Spi spi;
  // A read-only run uses the snapshot already active. Once the transaction has been given an id it
  // may have written something, so the query then runs as read-write, which takes a fresh snapshot
  // and sees those changes.
  bool read_only = !TransactionIdIsValid(GetTopTransactionIdIfAny());
  int rc = spi.execute(sql, args, read_only, 1);
  if (rc < 0) return std::unexpected(pg::SpiError::result(SPI_result_code_string(rc)));
  SPITupleTable* table = SPI_tuptable;
  if (!table) return std::unexpected(pg::SpiError::no_tuple_table());
  // A query that returns no row is an error, distinct from a row holding null, which succeeds.
  if (spi.rows() == 0) return std::unexpected(pg::SpiError::invalid_position());
  // Detoasted copies made while reading go with the connection; the values read are owned copies.
  return spi.in_own_memory([&] { return read(table); });
}

template <class T>
SpiValue<T> one(const char* sql, std::span<const pg::SpiParam> args) {
  return first_row<SpiValue<T>>(sql, args, [](SPITupleTable* t) { return read_column<T>(t, 1); });
}

template <class A, class B>
SpiPair<A, B> two(const char* sql, std::span<const pg::SpiParam> args) {
  return first_row<SpiPair<A, B>>(sql, args, [](SPITupleTable* t) -> SpiPair<A, B> {
    // The columns are read in order and the first failure is returned, so the second is not
    // examined after a bad first one.
    auto a = read_column<A>(t, 1);
    if (!a) return std::unexpected(a.error());
    auto b = read_column<B>(t, 2);
    if (!b) return std::unexpected(b.error());
    return std::pair{std::move(*a), std::move(*b)};
  });
}

}  // namespace

template <SpiColumnType T>
SpiValue<T> spi_get_one_readonly(const char* sql) {
  return one<T>(sql, {});
}
template <SpiColumnType T>
SpiValue<T> spi_get_one_with_args_readonly(const char* sql, std::span<const pg::SpiParam> args) {
  return one<T>(sql, args);
}
template <SpiColumnType A, SpiColumnType B>
SpiPair<A, B> spi_get_two_readonly(const char* sql) {
  return two<A, B>(sql, {});
}
template <SpiColumnType A, SpiColumnType B>
SpiPair<A, B> spi_get_two_with_args_readonly(const char* sql, std::span<const pg::SpiParam> args) {
  return two<A, B>(sql, args);
}

#define OVRA_SPI_ONE(T)                                                     \
  template SpiValue<T> spi_get_one_readonly<T>(const char*);                \
  template SpiValue<T> spi_get_one_with_args_readonly<T>(const char*, std::span<const pg::SpiParam>);
OVRA_SPI_ONE(std::string)
OVRA_SPI_ONE(bool)
OVRA_SPI_ONE(std::int64_t)
OVRA_SPI_ONE(json::Value)
#undef OVRA_SPI_ONE
template SpiPair<bool, bool> spi_get_two_readonly<bool, bool>(const char*);
// Pairs are instantiated one by one; a new pair of types needs its own line here.
template SpiPair<std::string, bool> spi_get_two_readonly<std::string, bool>(const char*);
template SpiPair<std::string, std::string> spi_get_two_with_args_readonly<std::string, std::string>(
    const char*, std::span<const pg::SpiParam>);

void pg_sleep_interruptible(std::uint64_t seconds, std::uint32_t nanoseconds) {
  constexpr std::uint64_t slice_ns = 100'000'000;
  constexpr std::uint64_t ns_per_s = 1'000'000'000;
  // Whole seconds and the nanoseconds apart, so that no duration overflows.
  std::uint64_t rest = nanoseconds;
  // One second and 50,000,000 ns take eleven slices. The first borrows the second, leaving
  // 950,000,000 ns; nine more full slices and one of 50,000,000 ns follow. With no seconds left
  // the slice never exceeds the rest, so the borrow cannot take seconds below zero.
  while (seconds > 0 || rest > 0) {
    std::uint64_t slice = seconds > 0 ? slice_ns : std::min(rest, slice_ns);
    if (rest < slice) {
      --seconds;
      rest += ns_per_s;
    }
    rest -= slice;
    pg_usleep(static_cast<long>(slice / 1000));
    // Checked after each slice, so a cancel request is acted on within about a tenth of a second;
    // it leaves the loop as a server error.
    pg::call([] { CHECK_FOR_INTERRUPTS(); });
  }
}

std::expected<void, AnyError> validate_unquoted_identifier(std::string_view name, std::string_view kind) {
  std::string owned(name);
  const char* c = owned.c_str();
  // The server's own quoting decides: a name that comes back unchanged needs no quotes. This also
  // turns down reserved words such as select, which a test of the characters alone would accept.
  // The result is freed only when it is a new string, since an unchanged name can come back as the
  // same pointer.
  bool plain = pg::call([c] {
    const char* quoted = quote_identifier(c);
    bool same = quoted == c || strcmp(quoted, c) == 0;
    if (quoted != c) pfree(const_cast<char*>(quoted));
    return same;
  });
  if (plain) return {};
  return std::unexpected(AnyError(std::format(
      "{} name '{}' is not a valid unquoted PostgreSQL identifier. Names must be lowercase, start with a letter or "
      "underscore, and contain only letters, digits, and underscores. Use underscores instead of dashes or spaces.",
      kind, name)));
}

}  // namespace ovra
