// SPI connection and statements.
#include "pg/spi.hpp"

#include <vector>

namespace ovra::pg {

Spi::Spi() : caller_context_(CurrentMemoryContext) {
  call([] { SPI_connect(); });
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
  return call([=] { return SPI_execute_with_args(sql, n, t, v, z, read_only, limit); });
}

std::optional<std::string> Spi::text(uint64 row, int column) const {
  SPITupleTable* table = SPI_tuptable;
  char* value = call([=] { return SPI_getvalue(table->vals[row], table->tupdesc, column); });
  if (!value) return std::nullopt;
  std::string copy(value);
  pfree(value);
  return copy;
}

}  // namespace ovra::pg
