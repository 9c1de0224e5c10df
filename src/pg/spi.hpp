// SPI for C++: a connection for the length of a scope, statements with positional parameters only.
#pragma once

#include "pg/guard.hpp"

#include <optional>
#include <span>
#include <string>

namespace ovra::pg {

struct SpiParam {
  Oid type;
  Datum value;
  bool is_null = false;
};

class Spi {
 public:
  Spi();
  ~Spi();
  Spi(const Spi&) = delete;
  Spi& operator=(const Spi&) = delete;

  // Runs `sql` with $1.. bound to `params`; returns the SPI result code (SPI_OK_*). A server error
  // is thrown as ServerError. `limit` 0 means all rows.
  int execute(const char* sql, std::span<const SpiParam> params = {}, bool read_only = false, long limit = 0);

  uint64 rows() const { return SPI_processed; }
  int columns() const { return SPI_tuptable ? SPI_tuptable->tupdesc->natts : 0; }

  // Column `column` (1-based) of row `row` as text in the type's output form; none for NULL.
  std::optional<std::string> text(uint64 row, int column) const;

 private:
  MemoryContext caller_context_;
};

}  // namespace ovra::pg
