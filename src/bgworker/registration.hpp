// The server's registration record of one of the extension's background workers.
#pragma once

#include "pg/postgres.hpp"

extern "C" {
#include "postmaster/bgworker.h"
}

#include <string>

namespace ovra::bgworker {

// A worker of library "ovra" that connects to a database once recovery has finished, named `name`
// (also its type, the backend type that pg_stat_activity shows), starting at `function` with
// `main_arg`; the server starts it again `restart_s` seconds after a failure, or never with
// BGW_NEVER_RESTART. No extra data, no process to notify.
BackgroundWorker worker_record(const std::string& name, const char* function, int restart_s, Datum main_arg);

}  // namespace ovra::bgworker
