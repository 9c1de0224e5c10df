// Test-build entry points over the background runnable of semantic knowledge bases.
#include "semantic_kb/runnable.hpp"

#include "pg/datum.hpp"

#include <string>

namespace pg = ovra::pg;
using ovra::BatchStatus;
using ovra::semantic_kb::SemanticKBRunnable;

// A new runnable is built from the two text arguments on each call, so no C++ object carries over
// between batches. Only BatchStatus::Continue reads as "Continue"; every other status comes back
// as "Done".
OVRA_SQL_FUNCTION(ovra_test_run_semantic_kb_batch) {
  SemanticKBRunnable runnable{std::string(pg::text_arg(fcinfo, 0)), std::string(pg::text_arg(fcinfo, 1))};
  auto status = runnable.run_batch(std::nullopt);
  if (!status) return std::unexpected(pg::ErrorValue(status.error()));
  return pg::text_datum(*status == BatchStatus::Continue ? "Continue" : "Done");
}

// Builds its own runnable from two text arguments, as the batch function does, and returns void
// unless finalize() hands back an error.
OVRA_SQL_FUNCTION(ovra_test_finalize_semantic_kb) {
  SemanticKBRunnable runnable{std::string(pg::text_arg(fcinfo, 0)), std::string(pg::text_arg(fcinfo, 1))};
  auto ok = runnable.finalize();
  if (!ok) return std::unexpected(pg::ErrorValue(ok.error()));
  PG_RETURN_VOID();
}
