// Work that may fail without ending the caller's transaction.
#pragma once

#include "pg/guard.hpp"

#include <type_traits>

namespace ovra::pg {

namespace detail {
template <class T>
bool is_failure(const T& r) {
  if constexpr (requires { r.has_value(); })
    return !r.has_value();
  else
    return false;
}
}  // namespace detail

// Runs `f` in an internal subtransaction: released when it succeeds, rolled back when it returns an
// error value or throws (a server error it threw can then be handled by the caller, whose
// transaction goes on). The caller's memory context and resource owner are current again after.
template <class F>
std::invoke_result_t<F&> in_subtransaction(F&& f) {
  MemoryContext context = CurrentMemoryContext;
  ResourceOwner owner = CurrentResourceOwner;
  auto restore = [&] {
    MemoryContextSwitchTo(context);
    CurrentResourceOwner = owner;
  };
  auto release = [&] {
    call([] { ReleaseCurrentSubTransaction(); });
    restore();
  };
  auto rollback = [&] {
    call([] { RollbackAndReleaseCurrentSubTransaction(); });
    restore();
  };

  call([] { BeginInternalSubTransaction(nullptr); });
  MemoryContextSwitchTo(context);  // what f allocates must outlive the subtransaction
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      release();
    } else {
      auto result = f();
      if (detail::is_failure(result))
        rollback();
      else
        release();
      return result;
    }
  } catch (...) {
    rollback();
    throw;
  }
}

}  // namespace ovra::pg
