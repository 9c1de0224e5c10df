// SPI for C++: a connection for the length of a scope, statements with positional parameters only.
#pragma once

#include "pg/guard.hpp"
#include "pg/spi_error.hpp"

#include <expected>

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace ovra::pg {

struct SpiParam {
  Oid type;
  Datum value;
  bool is_null = false;
};

// While a connection is open the caller's memory context stays current, so what the caller
// allocates (a result datum, say) outlives the connection. SPI's own memory (tuple tables, and
// whatever `in_own_memory` allocates) goes when the connection ends.
class Spi;

// A statement prepared on a connection, freed when it goes out of scope; it must not outlive its
// connection (declare it after the Spi).
class SpiPlan {
 public:
  SpiPlan(SpiPlan&& other) noexcept : plan_(std::exchange(other.plan_, nullptr)) {}
  SpiPlan& operator=(SpiPlan&&) = delete;
  ~SpiPlan();

 private:
  friend class Spi;
  explicit SpiPlan(SPIPlanPtr plan) : plan_(plan) {}
  SPIPlanPtr plan_;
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

  // Prepares `sql` with $1.. of `types`; a failing SPI result is an SpiError, a server error (a
  // syntax error, an unknown table) is thrown as ServerError.
  std::expected<SpiPlan, SpiError> prepare(const char* sql, std::span<const Oid> types);
  // As `prepare`, with the planner's cursor options (CURSOR_OPT_GENERIC_PLAN: one plan for every
  // run, never re-planned for the values given).
  std::expected<SpiPlan, SpiError> prepare(const char* sql, std::span<const Oid> types, int cursor_options);
  // Runs a prepared statement with `params` (their types are the plan's); as `execute`.
  int execute_plan(const SpiPlan& plan, std::span<const SpiParam> params, bool read_only = false, long limit = 0);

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
