// What the loops of the extension's background workers share: the stop and reload flags, the wait
// between passes, the liveness checks, their log lines, the guard of an entry point, and the life
// of a per-database worker. Every worker is one process on one thread; all of this runs on it,
// except `stop_requested`, which any thread may read.
#pragma once

#include "pg/report.hpp"
#include "bgworker/transaction.hpp"
#include "pg/guard.hpp"

#include <chrono>
#include <expected>
#include <format>
#include <string>
#include <utility>

namespace ovra::bgworker {

// SIGTERM and SIGHUP set their flag and the process latch. A worker that wants a reload installs
// the SIGHUP handler; the others keep ignoring the signal and never re-read the configuration.
void install_sigterm_handler();
void install_sighup_handler();
// Whether the signal came, clearing the flag: whoever takes a stop ends its loop.
bool take_stop_request();
bool take_reload_request();
// Whether a stop is pending, leaving it for the loop to take: how running work learns to end.
bool stop_requested() noexcept;

// The name this worker was registered under; also its backend type in pg_stat_activity.
std::string own_worker_name();

// Connects as the bootstrap superuser and pins the settings the worker's SQL relies on, so that
// the database's and its owner's own values (a search_path, a timeout) do not steer it.
void connect_to_database(const char* name);
void connect_to_database(Oid db_oid);

// Waits on the latch for `interval`, capped by ovra.bgworker_idle_wait_ms, and serves pending
// interrupts (a cancel raises its error). False when the postmaster died or a stop was taken.
bool wait_for_next_cycle(std::chrono::nanoseconds interval);

// Whether extension ovra exists in the current database; the unit of a worker transaction.
bool is_ovra_extension_installed();

// May this per-database worker go on? Not after a stop, nor while a waiting namesake with a lower
// process id exists, nor without the extension in its database; each check in a transaction of
// its own, in that order. With a valid `as_role` only a namesake of that role counts: a pipeline's
// worker for a new owner is not stopped by the old owner's, which ends by itself.
bool bgworker_must_continue(const std::string& db_name, Oid as_role = InvalidOid);

// Whether a worker of this name waits in its loop; also true when the question fails, so that the
// caller starts nothing. Inside the caller's transaction.
bool worker_with_name_exists(const std::string& name);

// Whether a worker of this name runs as `role` and waits in its loop; the failure's text when the
// question fails. Inside the caller's transaction.
std::expected<bool, std::string> worker_with_name_exists_as(const std::string& name, Oid role);

// True on a replication node that is not its group's write lead: skip this pass.
bool bgworker_is_idle_for_meshvale(const std::string& db_name, const std::string& worker_name);

// A worker log line at `level` (DEBUG* with SQLSTATE 00000, WARNING with 01000), formatted only
// when the server would emit it.
template <class... Args>
void log(int level, std::format_string<Args...> format, Args&&... args) {
  if (!message_level_is_interesting(level)) return;
  pg::report(level, level >= WARNING ? ERRCODE_WARNING : ERRCODE_SUCCESSFUL_COMPLETION,
             std::format(format, std::forward<Args>(args)...));
}

// Runs a worker's whole body under the boundary's guard: once every C++ frame is gone, a server
// error is raised again unchanged and any other failure as ERROR XX000, which ends the process
// with a failure. A normal return ends it normally.
template <class Body>
void worker_main(Body&& body) {
  pg::entry(std::forward<Body>(body));
}

// A per-database worker: its name and its database.
struct DatabaseWorker {
  std::string name;
  Oid db_oid;
  std::string db_name;
};

enum class OffTheWriteLead { work, idle };

// The life of a per-database worker started with its database's OID: the starting line, the
// SIGTERM handler, the connection and the database's name, the first check; then, cycle after
// cycle, the wait, the check, on a replication node off its write lead maybe no pass, and
// `pass(worker)`; the shutting-down line when a wait or a check says stop.
DatabaseWorker start_database_worker(Oid db_oid);

template <class Pass>
void serve_database(Datum main_arg, std::chrono::nanoseconds interval, OffTheWriteLead rule, Pass&& pass) {
  const DatabaseWorker self = start_database_worker(DatumGetObjectId(main_arg));
  if (bgworker_must_continue(self.db_name)) {
    while (wait_for_next_cycle(interval) && bgworker_must_continue(self.db_name)) {
      if (rule == OffTheWriteLead::idle && bgworker_is_idle_for_meshvale(self.db_name, self.name)) continue;
      pass(self);
    }
  }
  log(DEBUG2, "ovra bgworker: shutting down \"{}\"", self.name);
}

}  // namespace ovra::bgworker
