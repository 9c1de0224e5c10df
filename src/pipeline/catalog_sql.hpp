// Small helpers of the knowledge-base and destination code: parameters and the server's quoting,
// each through the boundary guard.
#pragma once

#include "error.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/spi.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

extern "C" {
#include "access/transam.h"
#include "catalog/pg_type_d.h"
#include "utils/builtins.h"
}

namespace ovra::catalog_sql {

inline pg::SpiParam text_param(std::string_view text) { return {TEXTOID, pg::text_datum(text)}; }
inline pg::SpiParam int4_param(std::int32_t v) { return {INT4OID, Int32GetDatum(v)}; }

inline std::string quote_ident(const std::string& name) {
  return pg::call([&] { return std::string(quote_identifier(name.c_str())); });
}
inline std::string quote_qualified(const std::string& schema, const std::string& name) {
  return pg::call([&] { return std::string(quote_qualified_identifier(schema.c_str(), name.c_str())); });
}
inline std::string quote_literal(std::string_view text) {
  const std::string copy(text);
  return pg::call([&] { return std::string(quote_literal_cstr(copy.c_str())); });
}

// Reads may follow writes of the same transaction, which read-only SPI would not see.
inline bool read_only_now() { return !TransactionIdIsValid(GetTopTransactionIdIfAny()); }

// Runs `sql`; a failing result code or no result table is SpiError. A server error is thrown.
inline std::expected<void, OVRAError> run(pg::Spi& spi, const char* sql, std::span<const pg::SpiParam> params,
                                          bool read_only) {
  const int rc = spi.execute(sql, params, read_only);
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

}  // namespace ovra::catalog_sql
