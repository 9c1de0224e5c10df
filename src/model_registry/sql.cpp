// SQL entry points of the model registry: the wrapper's handler, the name resolution and the lock
// a model's drop takes first.
#include "model_registry/resolve.hpp"

#include "fdw/noop.hpp"
#include "pg/datum.hpp"

extern "C" {
#include "catalog/pg_class.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
}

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

namespace {

// Whether the table still exists, locked for its drop: its owner's lock is taken first, so a
// concurrent drop of the same model finishes before this one looks again, and the loser finds the
// table gone instead of dropping by a stale name.
bool lock_for_drop(Oid relid) {
  if (!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(relid))) return false;
  if (!object_ownercheck(RelationRelationId, relid, GetUserId())) {
    const char* name = get_rel_name(relid);
    if (name == nullptr) return false;
    aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_FOREIGN_TABLE, name);
  }
  LockRelationOid(relid, AccessExclusiveLock);
  if (SearchSysCacheExists1(RELOID, ObjectIdGetDatum(relid))) return true;
  UnlockRelationOid(relid, AccessExclusiveLock);
  return false;
}

}  // namespace

OVRA_SQL_FUNCTION(lock_model_for_drop_wrapper) {
  Oid relid = PG_GETARG_OID(0);
  return BoolGetDatum(ovra::pg::call([relid] { return lock_for_drop(relid); }));
}
