// The per-database dispatcher, started by the root worker with its database's OID.
#include "bgworker/loop.hpp"

extern "C" {
PGDLLEXPORT void bgworker_dispatcher(Datum main_arg);
}

#include <chrono>

namespace {
constexpr std::chrono::seconds DISPATCHER_CYCLE{30};
}  // namespace

void bgworker_dispatcher(Datum main_arg) {
  using namespace ovra::bgworker;
  worker_main([main_arg] {
    serve_database(main_arg, DISPATCHER_CYCLE, OffTheWriteLead::work, [](const DatabaseWorker&) {
      // The pass that starts the workers of the database's background pipelines goes here.
    });
  });
}
