// ovra.run_sql_query: one read-only query, its rows as JSONB objects. The query always runs in a
// subtransaction with transaction_read_only on, which is rolled back once its rows are copied out:
// even in a transaction that has written, the query changes nothing (no sequence advances, no
// function it calls writes).
#include "sql_check/sql_check.hpp"
#include "tools/containment.hpp"

#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"

extern "C" {
#include "access/transam.h"
#include "executor/tuptable.h"
#include "utils/guc.h"
#include "utils/tuplestore.h"
}

#include <format>

namespace {

namespace tools = ovra::tools;
using ovra::OVRAError;

// Receives the query's rows straight into the function's result: no tuple table in between. The
// result outlives the subtransaction, so whatever it spills to disk belongs to the caller's
// resource owner, not the subtransaction's (which the roll-back releases).
struct RowReceiver {
  DestReceiver pub;  // first: the executor sees only this
  Tuplestorestate* store;
  TupleDesc desc;
  ResourceOwner owner;
};

// Called by the executor: plain C, nothing here has a destructor for a longjmp to skip.
bool receive_row(TupleTableSlot* slot, DestReceiver* self) {
  auto* receiver = reinterpret_cast<RowReceiver*>(self);
  bool is_null = false;
  Datum value = slot_getattr(slot, 1, &is_null);
  if (is_null) return true;
  ResourceOwner back = CurrentResourceOwner;
  CurrentResourceOwner = receiver->owner;
  tuplestore_putvalues(receiver->store, receiver->desc, &value, &is_null);
  CurrentResourceOwner = back;
  return true;
}

void startup_rows(DestReceiver*, int, TupleDesc) {}
void shutdown_rows(DestReceiver*) {}
void destroy_rows(DestReceiver*) {}

// Runs `sql` read-only in a subtransaction that is always rolled back, its rows into `receiver`.
std::expected<void, OVRAError> run_rolled_back(const std::string& sql, RowReceiver& receiver) {
  ovra::pg::Spi spi;
  receiver.owner = CurrentResourceOwner;
  const int rc = tools::run_discarded_read_only([&] {
    SPIExecuteOptions options{};
    options.read_only = !TransactionIdIsValid(GetTopTransactionIdIfAny());
    options.dest = &receiver.pub;
    const char* text = sql.c_str();
    return ovra::pg::call([text, &options] { return SPI_execute_extended(text, &options); });
  });
  if (rc < 0) return std::unexpected(OVRAError(ovra::pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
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
  auto* rsinfo = reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo);
  // The one jsonb column takes its shape from the executor, as pg::Tuplestore does.
  const bits32 flags = rsinfo && IsA(rsinfo, ReturnSetInfo) && rsinfo->expectedDesc ? MAT_SRF_USE_EXPECTED_DESC : 0;
  ovra::pg::call([fcinfo, flags] { InitMaterializedSRF(fcinfo, flags); });
  RowReceiver receiver{};
  receiver.pub.receiveSlot = receive_row;
  receiver.pub.rStartup = startup_rows;
  receiver.pub.rShutdown = shutdown_rows;
  receiver.pub.rDestroy = destroy_rows;
  receiver.pub.mydest = DestTuplestore;
  receiver.store = rsinfo->setResult;
  receiver.desc = rsinfo->setDesc;
  auto done = run_rolled_back(*sql, receiver);
  if (!done) return std::unexpected(ovra::pg::ErrorValue(done.error()));
  return Datum(0);
}
