// The root background worker: registered when the library is preloaded into the postmaster.
#include "bgworker/root.hpp"

#include "pg/guard.hpp"
#include "settings.hpp"
#include "bgworker/naming.hpp"

extern "C" {
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "utils/wait_event.h"

PGDLLEXPORT void bgworker_db_dispatcher(Datum main_arg);
}

#include <cstring>

namespace ovra::bgworker {

namespace {
constexpr int ROOT_WAKE_MS = 120 * 1000;
constexpr int ROOT_RESTART_S = 13;
}  // namespace

int root_wait_ms() {
  int cap = settings::BGWORKER_IDLE_WAIT_MS;
  return cap > 0 && cap < ROOT_WAKE_MS ? cap : ROOT_WAKE_MS;
}

void bgworker_load() {
  if (IsBinaryUpgrade) {
    pg::call([] {
      ereport(DEBUG1, errmsg("ovra bgworker_load called during PG upgrade, aborting bgworker startup"));
    });
    return;
  }
  if (IsUnderPostmaster || !IsPostmasterEnvironment) {
    pg::call([] {
      ereport(DEBUG1,
              errmsg("ovra bgworker_load called outside of postmaster process, aborting bgworker startup"));
    });
    return;
  }
  std::string name = generate_worker_name("root bgworker");
  BackgroundWorker worker;
  std::memset(&worker, 0, sizeof worker);
  std::strncpy(worker.bgw_name, name.c_str(), BGW_MAXLEN - 1);
  std::strncpy(worker.bgw_type, name.c_str(), BGW_MAXLEN - 1);
  std::strncpy(worker.bgw_library_name, "ovra", MAXPGPATH - 1);
  std::strncpy(worker.bgw_function_name, "bgworker_db_dispatcher", BGW_MAXLEN - 1);
  worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
  worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
  worker.bgw_restart_time = ROOT_RESTART_S;
  worker.bgw_main_arg = Int32GetDatum(0);
  worker.bgw_notify_pid = 0;
  BackgroundWorker* w = &worker;
  pg::call([w] {
    RegisterBackgroundWorker(w);
    ereport(DEBUG1, errmsg("ovra bgworker init complete"));
  });
}

}  // namespace ovra::bgworker

// Until the per-database supervision exists, the root worker connects, shows itself in
// pg_stat_activity and sleeps on its latch until it is told to stop.
void bgworker_db_dispatcher(Datum) {
  pqsignal(SIGTERM, SignalHandlerForShutdownRequest);
  BackgroundWorkerUnblockSignals();
  BackgroundWorkerInitializeConnection("postgres", nullptr, 0);
  while (!ShutdownRequestPending) {
    (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, ovra::bgworker::root_wait_ms(),
                    PG_WAIT_EXTENSION);
    ResetLatch(MyLatch);
    CHECK_FOR_INTERRUPTS();
  }
  proc_exit(0);
}
