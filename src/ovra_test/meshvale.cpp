// Test-build entry points for the library's replication-cluster checks.
#include "meshvale.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"

// Puts the replication-cluster checks within reach of SQL in two forms. Four functions call a
// check directly in the calling backend and return its answer. A fifth starts a background worker
// in the same database, which runs the worker forms of two of those checks. The worker's answers
// go to the server log and not to the SQL caller, who only learns whether the worker started and
// ended.
OVRA_SQL_FUNCTION(ovra_test_is_meshvale) { return BoolGetDatum(ovra::meshvale::is_meshvale()); }

OVRA_SQL_FUNCTION(ovra_test_is_meshvale_write_lead) {
  return BoolGetDatum(ovra::meshvale::is_meshvale_write_lead());
}

OVRA_SQL_FUNCTION(ovra_test_meshvale_suffix) { return ovra::pg::text_datum(ovra::meshvale::meshvale_suffix()); }

OVRA_SQL_FUNCTION(ovra_test_get_meshvale_node_group) {
  return ovra::pg::text_datum(ovra::meshvale::get_meshvale_node_group());
}

// A dynamic worker that runs the worker forms of the checks in the database it is given and logs
// what they answered; the SQL function waits for it to end.
extern "C" {
#include "postmaster/bgworker.h"
#include "storage/ipc.h"

PGDLLEXPORT void ovra_test_meshvale_worker(Datum db_oid);
}

#include <cstring>

void ovra_test_meshvale_worker(Datum db_oid) {
  // PostgreSQL enters a background worker's main function with signals blocked; until this call a
  // request to terminate would not be handled.
  BackgroundWorkerUnblockSignals();
  // InvalidOid as the role connects the worker as the bootstrap superuser, so no role has to be
  // passed along.
  BackgroundWorkerInitializeConnectionByOid(DatumGetObjectId(db_oid), InvalidOid, 0);
  ovra::pg::entry([] {
    bool present = ovra::meshvale::is_meshvale_in_worker();
    // The lead check runs only when the first one answered true, so write_lead=false beside
    // present=false means it was not asked.
    bool lead = present && ovra::meshvale::is_meshvale_write_lead_in_worker();
    ovra::pg::call([=] {
      ereport(LOG, errmsg("meshvale worker: present=%s write_lead=%s", present ? "true" : "false",
                          lead ? "true" : "false"));
    });
  });
  proc_exit(0);
}

OVRA_SQL_FUNCTION(ovra_test_run_meshvale_worker) {
  BackgroundWorker worker;
  // Zeroing covers the fields not set below and leaves a terminating null after each strncpy,
  // which stops one byte short of the buffer.
  std::memset(&worker, 0, sizeof worker);
  std::strncpy(worker.bgw_name, "ovra test meshvale worker", BGW_MAXLEN - 1);
  std::strncpy(worker.bgw_type, "ovra test meshvale worker", BGW_MAXLEN - 1);
  std::strncpy(worker.bgw_library_name, "ovra", MAXPGPATH - 1);
  std::strncpy(worker.bgw_function_name, "ovra_test_meshvale_worker", BGW_MAXLEN - 1);
  worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
  worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
  worker.bgw_restart_time = BGW_NEVER_RESTART;
  worker.bgw_main_arg = ObjectIdGetDatum(MyDatabaseId);
  // The waits below depend on this: the postmaster signals this process when the worker starts or
  // stops.
  worker.bgw_notify_pid = MyProcPid;
  BackgroundWorker* w = &worker;
  // False when no worker slot is free or the start is not reported as BGWH_STARTED. BGWH_STOPPED
  // tells only that the worker ended, not that its checks succeeded.
  bool ok = ovra::pg::call([w] {
    BackgroundWorkerHandle* handle;
    if (!RegisterDynamicBackgroundWorker(w, &handle)) return false;
    pid_t pid;
    if (WaitForBackgroundWorkerStartup(handle, &pid) != BGWH_STARTED) return false;
    return WaitForBackgroundWorkerShutdown(handle) == BGWH_STOPPED;
  });
  if (!ok) return std::unexpected(ovra::pg::ErrorValue("the test worker did not run"));
  PG_RETURN_VOID();
}
