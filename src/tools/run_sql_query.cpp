// ovra.run_sql_query: one read-only query, its rows as JSONB objects. The query always runs in a
// subtransaction with transaction_read_only on, which is rolled back once its rows are copied out:
// even in a transaction that has written, the query changes nothing (no sequence advances, no
// function it calls writes).
#include "sql_check/sql_check.hpp"
#include "tools/containment.hpp"

#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"

extern "C" {
#include "access/transam.h"
#include "utils/datum.h"
#include "utils/guc.h"
}

#include <format>
#include <vector>

namespace {

namespace tools = ovra::tools;
using ovra::OVRAError;

// Interrupts are polled while rows are copied, so a cancel ends a long result midway.
constexpr std::size_t rows_between_interrupt_checks = 1024;

// The query's non-NULL values, copied into `into`.
std::expected<std::vector<Datum>, OVRAError> read_rows(const std::string& sql, MemoryContext into) {
  ovra::pg::Spi spi;
  const tools::SubtransactionState state;
  tools::begin_internal_subtransaction();
  state.restore_context();
  std::expected<std::vector<Datum>, OVRAError> rows;
  try {
    ovra::pg::call([] {
      (void)set_config_option("transaction_read_only", "on", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_LOCAL, true, 0, false);
    });
    const bool spi_read_only = !TransactionIdIsValid(GetTopTransactionIdIfAny());
    const int rc = spi.execute(sql.c_str(), {}, spi_read_only);
    if (rc < 0) {
      rows = std::unexpected(OVRAError(ovra::pg::SpiError::result(SPI_result_code_string(rc))));
    } else if (SPITupleTable* table = SPI_tuptable) {
      const uint64 n = spi.rows();
      rows->reserve(n);
      for (uint64 i = 0; i < n; ++i) {
        if (i % rows_between_interrupt_checks == 0) ovra::pg::call([] { CHECK_FOR_INTERRUPTS(); });
        bool is_null = false;
        const Datum value = ovra::pg::call([&] { return SPI_getbinval(table->vals[i], table->tupdesc, 1, &is_null); });
        if (is_null) continue;
        rows->push_back(ovra::pg::call([into, value] {
          MemoryContext back = MemoryContextSwitchTo(into);
          Datum copy = datumCopy(value, false, -1);
          MemoryContextSwitchTo(back);
          return copy;
        }));
      }
    }
  } catch (...) {
    state.restore_context();
    CurrentResourceOwner = state.owner;
    tools::rollback_current_subtransaction();
    state.restore();
    throw;
  }
  CurrentResourceOwner = state.owner;
  tools::rollback_current_subtransaction();
  state.restore();
  return rows;
}

std::expected<std::string, OVRAError> checked_query(std::string_view query) {
  auto statement = ovra::sql_check::validate_invocable_as_tool(query);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto write = ovra::sql_check::find_write_command_tag(*statement);
  if (!write) return std::unexpected(std::move(write.error()));
  if (*write)
    return std::unexpected(OVRAError(ovra::error::InvalidParameters{std::format(
        "run_sql_query only accepts read-only statements, but this one appears to perform a write operation (matched command tag: {})",
        **write)}));
  return std::format("SELECT pg_catalog.row_to_json(t.*)::pg_catalog.jsonb FROM ({}\n) AS t", *statement);
}

}  // namespace

OVRA_SQL_FUNCTION(run_sql_query_wrapper) {
  auto sql = checked_query(ovra::pg::text_arg(fcinfo, 0));
  if (!sql) return std::unexpected(ovra::pg::ErrorValue(sql.error()));
  const MemoryContext caller = CurrentMemoryContext;
  const MemoryContext copies = ovra::pg::call([caller] { return AllocSetContextCreate(caller, "run_sql_query rows", ALLOCSET_DEFAULT_SIZES); });
  auto rows = read_rows(*sql, copies);
  if (!rows) return std::unexpected(ovra::pg::ErrorValue(rows.error()));
  ovra::pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i % rows_between_interrupt_checks == 0) ovra::pg::call([] { CHECK_FOR_INTERRUPTS(); });
    out.put((*rows)[i]);
  }
  ovra::pg::call([copies] { MemoryContextDelete(copies); });
  return ovra::pg::Tuplestore::done();
}
