// The per-database metrics collector, started by the root worker with its database's OID where
// the collector is enabled. On a replication node it works only while the node is the write lead.
#include "bgworker/loop.hpp"

extern "C" {
PGDLLEXPORT void bgworker_metrics_collector_service(Datum main_arg);
}

#include <chrono>

namespace {
constexpr std::chrono::seconds COLLECTOR_CYCLE{15};
}  // namespace

void bgworker_metrics_collector_service(Datum main_arg) {
  using namespace ovra::bgworker;
  worker_main([main_arg] {
    serve_database(main_arg, COLLECTOR_CYCLE, OffTheWriteLead::idle, [](const DatabaseWorker&) {
      // The pass that refreshes the pipelines' metrics goes here.
    });
  });
}
