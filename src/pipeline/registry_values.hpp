// Typed readers of one named column of a registry row: the value, or an error that says what was
// wrong with it. A column the row lacks or of another SQL type than the reader's is the SPI layer's
// failure (SpiError); SQL NULL is RegistryNullValue naming the column; a text that is no label of
// the enum read is StringParse for the column.
#pragma once

#include "error.hpp"
#include "pg/spi_row.hpp"
#include "pipeline_common/enums.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ovra {

// The types read, each from exactly one SQL type: std::string (text, varchar), Oid (oid), double
// (float8), std::int32_t (integer), std::int16_t (smallint), json::Value (jsonb).
template <class T>
concept RegistryValueType = std::same_as<T, std::string> || std::same_as<T, Oid> || std::same_as<T, double> ||
                            std::same_as<T, std::int32_t> || std::same_as<T, std::int16_t> ||
                            std::same_as<T, json::Value>;

// NULL is none; the other failures as in get_row_value.
template <RegistryValueType T>
std::expected<std::optional<T>, OVRAError> get_row_value_optional(const pg::SpiRow& row, std::string_view column);

template <RegistryValueType T>
std::expected<T, OVRAError> get_row_value(const pg::SpiRow& row, std::string_view column) {
  auto value = get_row_value_optional<T>(row, column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(OVRAError(error::RegistryNullValue{std::string(column)}));
  return std::move(**value);
}

// `text` parsed as a label of E; StringParse for `column` when it is none.
template <LabelledEnum E>
std::expected<E, OVRAError> parse_column_label(std::string_view column, const std::string& text) {
  auto parsed = parse_label<E>(text);
  if (parsed) return *parsed;
  return std::unexpected(OVRAError(error::StringParse{
      std::string(column), std::format("Failed to parse '{}' as required type: {}", text, parsed.error().message())}));
}

// The column read as text and parsed as a label of E, exactly and case-sensitively.
template <LabelledEnum E>
std::expected<E, OVRAError> get_row_value_force_text(const pg::SpiRow& row, std::string_view column) {
  auto text = get_row_value<std::string>(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_column_label<E>(column, *text);
}

// The tuple forms read row `position` of a whole result.
template <RegistryValueType T>
std::expected<T, OVRAError> get_tuple_value(const pg::SpiTuples& tuples, uint64 position, std::string_view column) {
  if (position >= tuples.count) return std::unexpected(OVRAError(pg::SpiError::invalid_position()));
  return get_row_value<T>(tuples.row(position), column);
}

template <LabelledEnum E>
std::expected<E, OVRAError> get_tuple_value_force_text(const pg::SpiTuples& tuples, uint64 position,
                                                       std::string_view column) {
  if (position >= tuples.count) return std::unexpected(OVRAError(pg::SpiError::invalid_position()));
  return get_row_value_force_text<E>(tuples.row(position), column);
}

}  // namespace ovra
