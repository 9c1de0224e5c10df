// The column readers of registry rows.
#include "pipeline/registry_values.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/jsonb.hpp"

#include <format>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {
namespace {

// Gives the SQL name used in the mismatch message. The last branch takes whatever is not listed,
// so a type added to RegistryValueType would pass as jsonb here, in reads_type and in the
// conversion below until all three get a branch.
template <class T>
constexpr std::string_view reader_type_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, Oid>)
    return "oid";
  else if constexpr (std::is_same_v<T, double>)
    return "double precision";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "integer";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "smallint";
  else
    return "jsonb";
}

// Matches exactly, with no widening: a smallint column cannot be read as std::int32_t. An enum
// column is not accepted as std::string either, which is why the registry queries cast those to
// text.
template <class T>
bool reads_type(Oid type) {
  if constexpr (std::is_same_v<T, std::string>)
    return type == TEXTOID || type == VARCHAROID;
  else if constexpr (std::is_same_v<T, Oid>)
    return type == OIDOID;
  else if constexpr (std::is_same_v<T, double>)
    return type == FLOAT8OID;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return type == INT4OID;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return type == INT2OID;
  else
    return type == JSONBOID;
}

}  // namespace

// The outer expected reports a column that is absent, of the wrong type or undecodable; the inner
// optional is empty for SQL NULL. The type is checked before NULL, so a query with a wrong column
// type fails on every row, not just on those that hold a value.
template <RegistryValueType T>
std::expected<std::optional<T>, OVRAError> get_row_value_optional(const pg::SpiRow& row, std::string_view column) {
  // SPI_fnumber needs a terminated C string, which a string_view does not promise.
  const std::string name(column);
  const int number = pg::call([&] { return SPI_fnumber(row.desc, name.c_str()); });
  // Ordinary columns count from 1. An unknown name gives a negative code and system columns have
  // negative numbers, so both are turned away here.
  if (number <= 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(SPI_ERROR_NOATTRIBUTE))));
  const Oid type = pg::call([&] { return SPI_gettypeid(row.desc, number); });
  if (!reads_type<T>(type)) {
    std::string found = pg::call([type] { return std::string(format_type_be(type)); });
    return std::unexpected(OVRAError(pg::SpiError::datum(
        std::format("column {} of type {} cannot be read as {}", column, found, reader_type_name<T>()))));
  }
  bool is_null = false;
  const Datum datum = pg::call([&] { return SPI_getbinval(row.tuple, row.desc, number, &is_null); });
  // The datum means nothing when the flag is set, so this has to precede the conversions.
  if (is_null) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>)
    return std::optional<T>(std::string(pg::varlena_view(datum)));
  else if constexpr (std::is_same_v<T, Oid>)
    return std::optional<T>(DatumGetObjectId(datum));
  else if constexpr (std::is_same_v<T, double>)
    return std::optional<T>(DatumGetFloat8(datum));
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return std::optional<T>(DatumGetInt32(datum));
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return std::optional<T>(DatumGetInt16(datum));
  else {
    // The one conversion that can fail by itself; its error is passed on.
    auto value = pg::jsonb_to_value(datum);
    if (!value) return std::unexpected(OVRAError(std::move(value.error())));
    return std::optional<T>(std::move(*value));
  }
}

// The template's body is visible only in this file, so each supported type is instantiated here.
// Without its line, a caller elsewhere would compile but not link.
template std::expected<std::optional<std::string>, OVRAError> get_row_value_optional<std::string>(const pg::SpiRow&,
                                                                                                  std::string_view);
template std::expected<std::optional<Oid>, OVRAError> get_row_value_optional<Oid>(const pg::SpiRow&, std::string_view);
template std::expected<std::optional<double>, OVRAError> get_row_value_optional<double>(const pg::SpiRow&,
                                                                                        std::string_view);
template std::expected<std::optional<std::int32_t>, OVRAError> get_row_value_optional<std::int32_t>(const pg::SpiRow&,
                                                                                                    std::string_view);
template std::expected<std::optional<std::int16_t>, OVRAError> get_row_value_optional<std::int16_t>(const pg::SpiRow&,
                                                                                                    std::string_view);
template std::expected<std::optional<json::Value>, OVRAError> get_row_value_optional<json::Value>(const pg::SpiRow&,
                                                                                                  std::string_view);

}  // namespace ovra
