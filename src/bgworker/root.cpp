// The root background worker: every cycle it lists the databases that accept connections and hands
// each one to start_bgworkers. It keeps nothing from one pass to the next.
// Server-free headers (those of loop.hpp among them) come before the server's.
#include "bgworker/loop.hpp"
#include "bgworker/databases.hpp"
#include "bgworker/start_workers.hpp"

extern "C" {
#include "postmaster/bgworker.h"

PGDLLEXPORT void bgworker_db_dispatcher(Datum main_arg);
}

#include <chrono>

namespace ovra::bgworker {

namespace {

constexpr std::chrono::seconds ROOT_CYCLE{120};

void bgworker_db_dispatcher_inner() {
  const std::string name = own_worker_name();
  log(DEBUG2, "ovra bgworker: starting \"{}\"", name);
  install_sigterm_handler();
  pg::call([] { BackgroundWorkerUnblockSignals(); });
  connect_to_database("postgres");
  while (wait_for_next_cycle(ROOT_CYCLE)) {
    // A stop that came after the wait ended is taken here: the pass is not begun.
    if (take_stop_request()) return;
    // The listing's transaction ends before any worker is started.
    for (const DatabaseEntry& database : run_in_worker_transaction(list_all_databases))
      start_bgworkers(database.oid, database.name);
  }
  log(DEBUG2, "ovra bgworker: shutting down \"{}\"", name);
}

}  // namespace

}  // namespace ovra::bgworker

void bgworker_db_dispatcher(Datum) { ovra::bgworker::worker_main(ovra::bgworker::bgworker_db_dispatcher_inner); }
