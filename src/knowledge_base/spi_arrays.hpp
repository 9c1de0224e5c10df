// Integer arrays read from SPI rows: the registry's aggregated pipeline ids and the vector
// table's part ids.
#pragma once

#include "error.hpp"
#include "pg/spi_row.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace ovra::knowledge_base {

// The int4[] column `column`; NULL reads as an empty list. Another type is SpiError.
std::expected<std::vector<std::int32_t>, OVRAError> read_int4_array_column(const pg::SpiRow& row,
                                                                         std::string_view column);

// The elements of an int8[] datum (any number of dimensions, in storage order); a NULL element is
// an internal error.
std::vector<std::int64_t> int8_array_elements(Datum array);

// A one-dimensional int4[] in the current memory context.
Datum int4_array_datum(std::span<const std::int32_t> values);

}  // namespace ovra::knowledge_base
