// Reading a result column that must hold a value, into an owned copy that outlives the connection.
#pragma once

#include "error.hpp"
#include "pg/spi_row.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::bgworker {

// Column `column` of `row` as T: std::string for text, std::vector<std::string> for text[]. NULL is
// "Column '{}' should not be null", a value of another type "Failed to read '{}' column: {}".
template <class T>
std::expected<T, OVRAError> read_not_null_col(const pg::SpiRow& row, std::string_view column);

}  // namespace ovra::bgworker
