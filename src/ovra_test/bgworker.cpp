// Test-build entry points for the background workers: a worker registered under any name, a
// worker that runs model-layer work until it is stopped, and the metrics collector's units run in
// the caller's transaction.
#include "bgworker/loop.hpp"
#include "bgworker/metrics_collector.hpp"
#include "bgworker/metrics_refresh.hpp"
#include "bgworker/registration.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "thread_limit.hpp"
#include "tools/containment.hpp"

extern "C" {
#include "commands/dbcommands.h"
#include "postmaster/bgworker.h"

PGDLLEXPORT void ovra_test_model_work_worker(Datum db_oid);
}

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

// Registers a worker of library ovra named `name` (name and type) that starts at `function` with
// `main_arg`, is never restarted, and returns its process id once it runs.
OVRA_SQL_FUNCTION(ovra_test_register_worker) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  std::string function(ovra::pg::text_arg(fcinfo, 1));
  Oid main_arg = PG_GETARG_OID(2);
  if (name.size() >= BGW_MAXLEN || function.size() >= BGW_MAXLEN)
    return std::unexpected(ovra::pg::ErrorValue("name or function too long"));
  BackgroundWorker worker =
      ovra::bgworker::worker_record(name, function.c_str(), BGW_NEVER_RESTART, ObjectIdGetDatum(main_arg));
  worker.bgw_notify_pid = MyProcPid;
  BackgroundWorker* w = &worker;
  pid_t pid = 0;
  pid_t* started = &pid;
  bool ok = ovra::pg::call([w, started] {
    BackgroundWorkerHandle* handle;
    return RegisterDynamicBackgroundWorker(w, &handle) && WaitForBackgroundWorkerStartup(handle, started) == BGWH_STARTED;
  });
  if (!ok) return std::unexpected(ovra::pg::ErrorValue("the worker did not start"));
  return Int32GetDatum(pid);
}

// A per-database worker whose only work is a task on the CPU pool that runs for five minutes unless
// the pool asks it to stop; it logs which came first.
void ovra_test_model_work_worker(Datum db_oid) {
  using namespace ovra::bgworker;
  worker_main([db_oid] {
    DatabaseWorker self = start_database_worker(DatumGetObjectId(db_oid));
    log(LOG, "ovra test: \"{}\" db_name({}) is working", self.name, self.db_name);
    std::string outcome = ovra::run_with_thread_limit([](std::stop_token stop) -> std::string {
      auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (std::chrono::steady_clock::now() < until) {
        if (stop.stop_requested()) return "stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return "finished";
    });
    log(LOG, "ovra test: \"{}\" db_name({}) work {}", self.name, self.db_name, outcome);
  });
}

namespace {

// A collector unit as the worker runs it, with the caller's (sub)transaction in place of the
// worker's own: contained, its error raised as the statement's.
template <class F>
ovra::pg::Result contained_count(F&& unit) {
  auto count = ovra::tools::run_contained_as(
      unit, [](std::string text) { return ovra::OVRAError(ovra::error::Generic{std::move(text)}); });
  if (!count) return std::unexpected(ovra::pg::ErrorValue(count.error()));
  return Int64GetDatum(static_cast<std::int64_t>(*count));
}

}  // namespace

// The refresh of one pipeline's row of ovra.pipeline_metrics_collection: the rows written.
OVRA_SQL_FUNCTION(ovra_test_refresh_pipeline_metrics) {
  std::string owner(ovra::pg::text_arg(fcinfo, 0));
  std::string pipeline(ovra::pg::text_arg(fcinfo, 1));
  return contained_count([&] { return ovra::bgworker::refresh_pipeline_metric(owner, pipeline); });
}

// The clean-up of rows whose pipeline is gone: the rows deleted.
OVRA_SQL_FUNCTION(ovra_test_clean_pipeline_metrics) { return contained_count(ovra::bgworker::clean_pipeline_metrics); }

// One whole pass of the collector over the current database, its units in subtransactions.
OVRA_SQL_FUNCTION(ovra_test_collect_metrics_once) {
  std::string db_name = ovra::pg::call([] { return std::string(get_database_name(MyDatabaseId)); });
  const ovra::bgworker::MetricsCollector collector(std::move(db_name), "ovra metrics collector (test)",
                                                   [](const std::function<void()>& unit) { unit(); });
  collector.process();
  return (Datum)0;
}
