// Set-returning functions as materialized tuplestores: every row is computed before the first is
// handed over, so a failure returns no row and no C++ object lives between calls.
#pragma once

#include "pg/guard.hpp"

#include <span>

namespace ovra::pg {

class Tuplestore {
 public:
  // Switches `fcinfo` to materialize mode (the caller's result type gives the row shape).
  explicit Tuplestore(FunctionCallInfo fcinfo);

  // Appends a row: one datum per column, nulls[i] true for SQL NULL.
  void put(std::span<const Datum> values, std::span<const bool> nulls);
  // Appends a row of a single column.
  void put(Datum value, bool is_null = false);

  // What the SQL function's body returns after the last row.
  static Datum done() { return static_cast<Datum>(0); }

 private:
  ReturnSetInfo* rsinfo_;
};

}  // namespace ovra::pg
