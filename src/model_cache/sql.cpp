// SQL entry points of the model cache.
#include "model_cache/process.hpp"

#include "pg/datum.hpp"

// The capability whose probe passed. A cancel that stopped the probe comes back as a value; the
// interrupt check raises it once the lock is released and the model evicted.
OVRA_SQL_FUNCTION(validate_model_wrapper) {
  auto passed = ovra::model_cache::ModelCacheManager::validate(ovra::pg::text_arg(fcinfo, 0));
  ovra::pg::check_for_interrupts();
  if (!passed) return std::unexpected(ovra::pg::ErrorValue(passed.error()));
  return ovra::pg::text_datum(*passed);
}
