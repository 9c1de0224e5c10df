// Statements prepared once per process.
#include "knowledge_base/kept_statement.hpp"

#include <stdexcept>

namespace ovra::knowledge_base {

std::expected<void, OVRAError> KeptStatement::execute(pg::Spi& spi, std::span<const pg::SpiParam> params,
                                                      bool read_only, long limit) {
  (void)spi;  // the open connection the statement runs on
  if (params.size() != types_.size()) throw std::invalid_argument("kept statement run with the wrong parameters");
  // SPI returns with its procedure context current again.
  MemoryContext current = CurrentMemoryContext;
  // A prepare that fails leaves plan_ null, so the next call tries again; after one success this
  // block is skipped for the rest of the process.
  if (plan_ == nullptr) {
    const int n = static_cast<int>(types_.size());
    Oid* types = types_.data();
    const char* sql = sql_.c_str();
    SPIPlanPtr plan = pg::call([=] { return SPI_prepare(sql, n, types); });
    if (plan == nullptr) {
      MemoryContextSwitchTo(current);
      return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(SPI_result))));
    }
    // A plan from SPI_prepare goes away when its SPI connection finishes; SPI_keepplan moves it to
    // memory that lasts as long as the process. plan_ is set only after that, so it can't be left
    // pointing at a plan that was freed.
    pg::call([=] { (void)SPI_keepplan(plan); });
    plan_ = plan;
    MemoryContextSwitchTo(current);
  }
  std::vector<Datum> values;
  // SPI takes one character per parameter, not a string: 'n' marks a null and a space a value, so
  // a value followed by a null gives " n".
  std::vector<char> nulls;
  values.reserve(params.size());
  nulls.reserve(params.size());
  for (const auto& p : params) {
    values.push_back(p.value);
    nulls.push_back(p.is_null ? 'n' : ' ');
  }
  SPIPlanPtr plan = plan_;
  Datum* v = values.data();
  char* z = nulls.data();
  const int rc = pg::call([=] { return SPI_execute_plan(plan, v, z, read_only, limit); });
  MemoryContextSwitchTo(current);
  // Negative codes are SPI's errors. Otherwise the rows stay in SPI_tuptable for the caller to
  // read.
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

}  // namespace ovra::knowledge_base
