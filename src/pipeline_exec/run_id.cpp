// Run ids through ovra_internal's runtime-state functions, and the pass lock.
#include "pipeline_exec/run_id.hpp"

#include "pg/datum.hpp"
#include "pg/spi.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {

namespace {

// SPI reports failure as a negative code; success codes are positive (SPI_OK_SELECT is 5) and pass
// through. The error carries the symbolic name of the code, not the number.
std::expected<void, OVRAError> spi_status(int rc) {
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

}  // namespace

std::expected<void, OVRAError> increment_run_id(const std::string& pipeline_name) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(pipeline_name)}};
  // The final false makes the statement read-write, because the called function changes the stored
  // counter.
  return spi_status(spi.execute("SELECT ovra_internal.increment_run_id($1)", params, false));
}

std::expected<std::int64_t, OVRAError> get_pipeline_current_run_id(const std::string& pipeline_name) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(pipeline_name)}};
  // Read-write: within one transaction a pass may follow another's advance, which a read-only
  // statement's older snapshot would not show.
  if (auto ok = spi_status(spi.execute("SELECT ovra_internal.get_current_run_id($1)", params, false)); !ok)
    return std::unexpected(std::move(ok.error()));
  // The row check must come before the read below, which takes row 0 without testing that it
  // exists.
  if (spi.rows() != 1 || SPI_tuptable == nullptr)
    return std::unexpected(OVRAError(error::Generic{"unable to get run ID for knowledge base"}));
  bool is_null = true;
  Datum value = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &is_null); });
  // A NULL has to be caught before the conversion, which would otherwise turn the meaningless
  // datum into an ordinary-looking run id.
  if (is_null) return std::unexpected(OVRAError(error::Generic{"unable to get run ID for knowledge base"}));
  return DatumGetInt64(value);
}

// Builds its key with the same helper as try_lock_pipeline_pass, so the two exclude each other
// across sessions. The lock belongs to the transaction, so there is no unlock step, and a session
// that already holds it gets it again at once.
std::expected<void, OVRAError> lock_pipeline_pass(std::int32_t pipeline_id) {
  const PipelinePassLockKey key = pipeline_pass_lock_key(pipeline_id);
  pg::Spi spi;
  // Class first, pipeline id second: pipelines 7 and 8 get different keys and do not block each
  // other.
  const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(key.class_id)}, {INT4OID, Int32GetDatum(key.pipeline_id)}};
  return spi_status(spi.execute("SELECT pg_catalog.pg_advisory_xact_lock($1, $2)", params, false));
}

std::expected<bool, OVRAError> try_lock_pipeline_pass(std::int32_t pipeline_id) {
  const PipelinePassLockKey key = pipeline_pass_lock_key(pipeline_id);
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(key.class_id)}, {INT4OID, Int32GetDatum(key.pipeline_id)}};
  if (auto ok = spi_status(spi.execute("SELECT pg_catalog.pg_try_advisory_xact_lock($1, $2)", params, false)); !ok)
    return std::unexpected(std::move(ok.error()));
  bool is_null = true;
  Datum value = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &is_null); });
  // Only a true that is not NULL counts as having the lock.
  return !is_null && DatumGetBool(value);
}

}  // namespace ovra
