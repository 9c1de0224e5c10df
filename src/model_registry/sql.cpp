// SQL entry points of the model registry: the wrapper's handler and the name resolution.
#include "model_registry/resolve.hpp"

#include "fdw/noop.hpp"
#include "pg/datum.hpp"

// The wrapper's tables carry a name, a server and options; they never hold rows.
OVRA_SQL_FUNCTION(registry_fdw_handler) {
  return ovra::pg::call([] { return ovra::fdw::create_noop_fdw_handler_datum(); });
}

// NULL when the name means no model to the caller.
OVRA_SQL_FUNCTION(resolve_model_extern_wrapper) {
  auto resolved = ovra::model_registry::resolve_model(ovra::pg::text_arg(fcinfo, 0));
  if (!resolved) return std::unexpected(ovra::pg::ErrorValue(resolved.error()));
  if (!OidIsValid(*resolved)) PG_RETURN_NULL();
  return ObjectIdGetDatum(*resolved);
}
