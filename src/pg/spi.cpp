// SPI connection and statements.
#include "pg/spi.hpp"

#include <stdexcept>
#include <vector>

namespace ovra::pg {

Spi::Spi() : caller_context_(CurrentMemoryContext) {
  // SPI_connect makes the connection's procedure context current; it is deleted by SPI_finish,
  // which would take with it anything the caller made meanwhile.
  own_context_ = call([] {
    SPI_connect();
    return CurrentMemoryContext;
  });
  MemoryContextSwitchTo(caller_context_);
}

Spi::~Spi() {
  // SPI_finish does not raise on a connected stack; it leaves the caller's memory context current.
  SPI_finish();
  MemoryContextSwitchTo(caller_context_);
}

int Spi::execute(const char* sql, std::span<const SpiParam> params, bool read_only, long limit) {
  std::vector<Oid> types;
  std::vector<Datum> values;
  std::vector<char> nulls;
  for (const auto& p : params) {
    types.push_back(p.type);
    values.push_back(p.value);
    nulls.push_back(p.is_null ? 'n' : ' ');
  }
  int n = static_cast<int>(params.size());
  Oid* t = types.data();
  Datum* v = values.data();
  char* z = nulls.data();
  // SPI returns with its procedure context current again.
  MemoryContext current = CurrentMemoryContext;
  int rc = call([=] { return SPI_execute_with_args(sql, n, t, v, z, read_only, limit); });
  MemoryContextSwitchTo(current);
  return rc;
}

SpiPlan::~SpiPlan() {
  // SPI_freeplan only checks the plan's magic number and deletes its memory context.
  if (plan_) SPI_freeplan(plan_);
}

std::expected<SpiPlan, SpiError> Spi::prepare(const char* sql, std::span<const Oid> types) {
  return prepare(sql, types, 0);
}

std::expected<SpiPlan, SpiError> Spi::prepare(const char* sql, std::span<const Oid> types, int cursor_options) {
  int n = static_cast<int>(types.size());
  Oid* t = const_cast<Oid*>(types.data());
  MemoryContext current = CurrentMemoryContext;
  SPIPlanPtr plan = call([=] { return SPI_prepare_cursor(sql, n, t, cursor_options); });
  MemoryContextSwitchTo(current);
  if (!plan) return std::unexpected(SpiError::result(SPI_result_code_string(SPI_result)));
  return SpiPlan(plan);
}

int Spi::execute_plan(const SpiPlan& plan, std::span<const SpiParam> params, bool read_only, long limit) {
  std::vector<Datum> values;
  std::vector<char> nulls;
  for (const auto& p : params) {
    values.push_back(p.value);
    nulls.push_back(p.is_null ? 'n' : ' ');
  }
  SPIPlanPtr p = plan.plan_;
  // The server reads as many values as the plan has parameters.
  if (static_cast<int>(params.size()) != SPI_getargcount(p))
    throw std::invalid_argument("prepared statement run with the wrong number of parameters");
  Datum* v = values.data();
  char* z = nulls.data();
  MemoryContext current = CurrentMemoryContext;
  int rc = call([=] { return SPI_execute_plan(p, v, z, read_only, limit); });
  MemoryContextSwitchTo(current);
  return rc;
}

std::optional<std::string> Spi::text(uint64 row, int column) const {
  SPITupleTable* table = SPI_tuptable;
  // Output functions may leave detoasted copies behind: let them go with the connection.
  return in_own_memory([&]() -> std::optional<std::string> {
    char* value = call([=] { return SPI_getvalue(table->vals[row], table->tupdesc, column); });
    if (!value) return std::nullopt;
    std::string copy(value);
    pfree(value);
    return copy;
  });
}

}  // namespace ovra::pg
