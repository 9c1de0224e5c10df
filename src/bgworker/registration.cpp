// Background-worker registration records.
#include "bgworker/registration.hpp"

#include <cstring>

namespace ovra::bgworker {

BackgroundWorker worker_record(const std::string& name, const char* function, int restart_s, Datum main_arg) {
  BackgroundWorker worker;
  // Zeroing first gives each strncpy below its terminator, as each copies at most one byte less
  // than the field holds, and leaves bgw_extra empty.
  std::memset(&worker, 0, sizeof worker);
  std::strncpy(worker.bgw_name, name.c_str(), BGW_MAXLEN - 1);
  std::strncpy(worker.bgw_type, name.c_str(), BGW_MAXLEN - 1);
  std::strncpy(worker.bgw_library_name, "ovra", MAXPGPATH - 1);
  std::strncpy(worker.bgw_function_name, function, BGW_MAXLEN - 1);
  worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
  // On a standby this start time holds the worker back until promotion.
  worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
  worker.bgw_restart_time = restart_s;
  worker.bgw_main_arg = main_arg;
  worker.bgw_notify_pid = 0;
  return worker;
}

}  // namespace ovra::bgworker
