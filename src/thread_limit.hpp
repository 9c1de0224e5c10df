// Model work run inside the CPU pool under the current settings.
#pragma once

#include "runtime/threading/cpu_threads.hpp"

#include "settings.hpp"

#include <type_traits>
#include <utility>

namespace ovra {

// Refreshes the egress allow-list from the settings, then runs `op` (or `op(stop_token)`) on a
// thread of the process's CPU pool while the calling (backend) thread waits, and returns its value.
// On a cancel the token is asked to stop and the wait goes on until `op` returns; then call
// pg::check_for_interrupts() so the server raises the cancel. An exception thrown by `op` is
// rethrown here; messages `op` sent through the host hooks are emitted before that. `op` must not
// touch the server: it gets owned inputs and returns plain values.
template <class F>
auto run_with_thread_limit(F&& op) {
  settings::refresh_active();
  auto pool = runtime::threading::get_thread_pool();
  return pool->install(std::forward<F>(op));
}

}  // namespace ovra
