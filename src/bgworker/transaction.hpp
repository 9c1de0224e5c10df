// A unit of background-worker work in a transaction of its own.
#pragma once

#include "pg/guard.hpp"

extern "C" {
#include "access/xact.h"
#include "utils/snapmgr.h"
}

#include <type_traits>

namespace ovra::bgworker {

// Runs `check` in a new transaction with a snapshot, and commits. A server error raised inside
// propagates (through pg::call it arrives as pg::ServerError) to the worker's own error handling,
// which ends the process; the transaction is then rolled back by the server. Workers only.
template <class F>
std::invoke_result_t<F&> run_in_worker_transaction(F&& check) {
  pg::call([] {
    SetCurrentStatementStartTimestamp();
    StartTransactionCommand();
    PushActiveSnapshot(GetTransactionSnapshot());
  });
  auto result = check();
  pg::call([] {
    PopActiveSnapshot();
    CommitTransactionCommand();
  });
  return result;
}

}  // namespace ovra::bgworker
