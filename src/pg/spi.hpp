// SPI for C++: a connection for the length of a scope, statements with positional parameters only.
#pragma once

#include "pg/guard.hpp"

#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace ovra::pg {

struct SpiParam {
  Oid type;
  Datum value;
  bool is_null = false;
};

// While a connection is open the caller's memory context stays current, so what the caller
// allocates (a result datum, say) outlives the connection. SPI's own memory (tuple tables, and
// whatever `in_own_memory` allocates) goes when the connection ends.
class Spi {
 public:
  Spi();
  ~Spi();
  Spi(const Spi&) = delete;
  Spi& operator=(const Spi&) = delete;

  // Runs `sql` with $1.. bound to `params`; returns the SPI result code (SPI_OK_*). A server error
  // is thrown as ServerError. `limit` 0 means all rows.
  int execute(const char* sql, std::span<const SpiParam> params = {}, bool read_only = false, long limit = 0);

  // Parses and plans `sql` once for the life of this connection; none when SPI refuses it (the code
  // is then SPI_result). Run it with execute_prepared, as often as needed.
  SPIPlanPtr prepare(const char* sql, std::span<const Oid> types);
  int execute_prepared(SPIPlanPtr plan, std::span<const SpiParam> params, bool read_only = false);

  uint64 rows() const { return SPI_processed; }
  int columns() const { return SPI_tuptable ? SPI_tuptable->tupdesc->natts : 0; }

  // Column `column` (1-based) of row `row` as text in the type's output form; none for NULL.
  std::optional<std::string> text(uint64 row, int column) const;

  // Runs `f` with the connection's memory current: detoasted values and other scratch it allocates
  // there are released with the connection. Copy out whatever must outlive it.
  template <class F>
  std::invoke_result_t<F&> in_own_memory(F&& f) const {
    struct Restore {
      MemoryContext back;
      ~Restore() { MemoryContextSwitchTo(back); }
    } restore{MemoryContextSwitchTo(own_context_)};
    return f();
  }

 private:
  MemoryContext caller_context_;
  MemoryContext own_context_;
};

}  // namespace ovra::pg
