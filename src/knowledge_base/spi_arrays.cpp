// Integer arrays of SPI rows.
#include "knowledge_base/spi_arrays.hpp"

#include "pg/guard.hpp"

#include <format>
#include <stdexcept>
#include <string>

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
}

namespace ovra::knowledge_base {
namespace {

// Parallel arrays of `count` entries, values[i] being meaningful only where nulls[i] is false.
// They are allocated by the server in the current memory context and not freed here, so their
// contents must be copied out before that context goes.
struct Elements {
  Datum* values = nullptr;
  bool* nulls = nullptr;
  int count = 0;
};

// `element` must be the array's real element type, as the length and alignment used to walk the
// data come from it.
Elements deconstruct(Datum array, Oid element) {
  Elements out;
  pg::call([&] {
    int16 length;
    bool by_value;
    char align;
    get_typlenbyvalalign(element, &length, &by_value, &align);
    deconstruct_array(DatumGetArrayTypeP(array), element, length, by_value, align, &out.values, &out.nulls,
                      &out.count);
  });
  return out;
}

}  // namespace

std::expected<std::vector<std::int32_t>, OVRAError> read_int4_array_column(const pg::SpiRow& row,
                                                                         std::string_view column) {
  // SPI_fnumber wants a NUL-terminated name, which a string_view does not promise.
  const std::string name(column);
  const int number = pg::call([&] { return SPI_fnumber(row.desc, name.c_str()); });
  if (number <= 0)
    return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(SPI_ERROR_NOATTRIBUTE))));
  const Oid type = pg::call([&] { return SPI_gettypeid(row.desc, number); });
  if (type != INT4ARRAYOID) {
    std::string found = pg::call([type] { return std::string(format_type_be(type)); });
    return std::unexpected(OVRAError(
        pg::SpiError::datum(std::format("column {} of type {} cannot be read as integer[]", column, found))));
  }
  bool is_null = false;
  const Datum value = pg::call([&] { return SPI_getbinval(row.tuple, row.desc, number, &is_null); });
  // A NULL array reads as an empty list, whereas a NULL element inside an array throws below.
  if (is_null) return std::vector<std::int32_t>{};
  const Elements e = deconstruct(value, INT4OID);
  std::vector<std::int32_t> out;
  out.reserve(static_cast<std::size_t>(e.count));
  for (int i = 0; i < e.count; ++i) {
    if (e.nulls[i]) throw std::logic_error(std::format("column {} holds a NULL element", column));
    out.push_back(DatumGetInt32(e.values[i]));
  }
  return out;
}

// Does not check the type or a NULL datum itself: run_page has already required a non-null
// bigint[] column.
std::vector<std::int64_t> int8_array_elements(Datum array) {
  const Elements e = deconstruct(array, INT8OID);
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(e.count));
  for (int i = 0; i < e.count; ++i) {
    if (e.nulls[i]) throw std::logic_error("part_ids holds a NULL element");
    out.push_back(DatumGetInt64(e.values[i]));
  }
  return out;
}

// The array is built in the current memory context, which must outlive its use as a parameter. An
// empty span gives an empty array, not NULL.
Datum int4_array_datum(std::span<const std::int32_t> values) {
  std::vector<Datum> elements;
  elements.reserve(values.size());
  for (auto v : values) elements.push_back(Int32GetDatum(v));
  return pg::call([&] {
    return PointerGetDatum(construct_array_builtin(elements.data(), static_cast<int>(elements.size()), INT4OID));
  });
}

}  // namespace ovra::knowledge_base
