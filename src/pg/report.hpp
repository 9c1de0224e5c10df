// How an OVRAError reaches the server: ERROR with SQLSTATE 22000 and the message alone.
#pragma once

#include "error.hpp"
#include "pg/guard.hpp"

#include <expected>

namespace ovra::pg {

// Raises `error` and does not return. Call it only where no C++ object lives in the frames above:
// the error itself is destroyed here before the server unwinds.
[[noreturn]] void report_error(OVRAError&& error);

// Reports `text` unchanged at `level` (below ERROR) with `sqlstate`, skipping the work when nobody
// would see it.
void report(int level, int sqlstate, const std::string& text);

// The return conversion of a SQL function's result with one value (or none, for void).
inline Result to_sql_result(std::expected<Datum, OVRAError> r) {
  if (!r) return std::unexpected(ErrorValue(r.error()));
  return *r;
}

}  // namespace ovra::pg
