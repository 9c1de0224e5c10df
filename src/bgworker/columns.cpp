/*
 * Copies a named column of an SPI row into an owned string or vector of strings, or returns an
 * `OVRAError` saying why it could not. The checks run from column number to NULL to type, so the
 * datum's bytes are interpreted after its type is known to fit `T`. The header only declares the
 * template, so callers link against the instantiations at the end.
 */
#include "bgworker/columns.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "utils/array.h"
#include "utils/builtins.h"
}

#include <format>

namespace ovra::bgworker {
namespace {

OVRAError unreadable(std::string_view column, std::string_view why) {
  return OVRAError(error::Generic{std::format("Failed to read '{}' column: {}", column, why)});
}

}  // namespace

template <class T>
std::expected<T, OVRAError> read_not_null_col(const pg::SpiRow& row, std::string_view column) {
  // A `string_view` need not end in a NUL byte, which `SPI_fnumber` relies on.
  const std::string name(column);
  const int number = pg::call([&] { return SPI_fnumber(row.desc, name.c_str()); });
  // An unknown name gives a negative code and system columns have negative numbers, so both are
  // refused here.
  if (number <= 0) return std::unexpected(unreadable(column, "no such column"));
  bool is_null = false;
  const Datum datum = pg::call([&] { return SPI_getbinval(row.tuple, row.desc, number, &is_null); });
  if (is_null) return std::unexpected(OVRAError(error::Generic{std::format("Column '{}' should not be null", column)}));
  const Oid type = pg::call([&] { return SPI_gettypeid(row.desc, number); });
  auto wrong_type = [&](std::string_view wanted) {
    std::string found = pg::call([type] { return std::string(format_type_be(type)); });
    return unreadable(column, std::format("expected {}, found {}", wanted, found));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (type != TEXTOID) return std::unexpected(wrong_type("text"));
    return std::string(pg::varlena_view(datum));
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    if (type != TEXTARRAYOID) return std::unexpected(wrong_type("text[]"));
    Datum* items = nullptr;
    bool* nulls = nullptr;
    int count = 0;
    // The element datums point into server memory, which is why the loop copies them into strings.
    // An empty array gives a count of 0 and an empty vector.
    pg::call([&] { deconstruct_array_builtin(DatumGetArrayTypeP(datum), TEXTOID, &items, &nulls, &count); });
    T out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      // One NULL refuses the whole array: {a,NULL,b} yields an error, not two strings.
      if (nulls[i]) return std::unexpected(unreadable(column, "an element is NULL"));
      out.emplace_back(pg::varlena_view(items[i]));
    }
    return out;
  }
}

template std::expected<std::string, OVRAError> read_not_null_col<std::string>(const pg::SpiRow&, std::string_view);
template std::expected<std::vector<std::string>, OVRAError> read_not_null_col<std::vector<std::string>>(const pg::SpiRow&,
                                                                                                        std::string_view);

}  // namespace ovra::bgworker
