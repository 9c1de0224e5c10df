// The process's model cache and the one way SQL entries use it: lock, run one operation, release,
// and only then let the server raise a cancel that stopped the operation.
#pragma once

#include "model_cache/manager.hpp"

#include "pg/guard.hpp"
#include "pg/interrupts.hpp"

#include <type_traits>
#include <utility>

namespace ovra::model_cache {

// The lock of the process's manager.
CacheLock& instance();

// Runs `op(manager)` under the lock and returns its result. A cancel during the batch call comes
// back from the adapter as a value, so the lock is released normally and the cache stays usable; the
// interrupt check after the release raises the cancel itself. Only the busy error is returned
// before `op` runs.
template <class Op>
auto with_cache(Op&& op) -> std::invoke_result_t<Op&, ModelCacheManager&> {
  using R = std::invoke_result_t<Op&, ModelCacheManager&>;
  auto out = [&]() -> R {
    auto guard = ModelCacheManager::singleton();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return op(**guard);
  }();
  pg::check_for_interrupts();
  return out;
}

}  // namespace ovra::model_cache
