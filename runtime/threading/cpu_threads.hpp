// The CPU budget and the process's shared pool for CPU-heavy model work (threads
// "ovra-worker-{i}"). Nothing is built before the first call that needs the pool, so a process
// that only records budgets (the postmaster) starts no thread.
#pragma once
#include "ovra/cpp_only.hpp"

#include "runtime/threading/executor.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace ovra::runtime::threading {

namespace detail {
// Calls `f(args..., stop)` when `f` takes a stop token, else `f(args...)`.
template <class F, class... A>
decltype(auto) invoke_stoppable(F& f, std::stop_token stop, A&&... args) {
  if constexpr (std::is_invocable_v<F&, A..., std::stop_token>)
    return f(std::forward<A>(args)..., std::move(stop));
  else
    return f(std::forward<A>(args)...);
}
}  // namespace detail

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  std::size_t size() const noexcept { return executor_.size(); }

  // Runs every task on the pool and waits for all of them. While it waits, the caller polls the
  // host's cancel hook; once that answers true every task's stop token is asked to stop, and the
  // wait goes on until each task has returned, so nothing of the caller's is still in use
  // afterwards. A batch started by a pool task stops with that task. When any task threw, the
  // exception of the first one (by position) is rethrown here after the others have finished.
  // Messages that the tasks sent through the host hooks are emitted before returning (or
  // rethrowing).
  void run_tasks(const std::vector<std::function<void(std::stop_token)>>& tasks);
  void run_tasks(const std::vector<std::function<void()>>& tasks);

  // Runs `op` (or `op(stop_token)`) on a pool thread and returns its value (or rethrows its
  // exception) on the caller.
  template <class F>
  auto install(F&& op) {
    using R = decltype(detail::invoke_stoppable(op, std::stop_token()));
    if constexpr (std::is_void_v<R>) {
      run_tasks(stoppable{[&op](std::stop_token stop) { detail::invoke_stoppable(op, stop); }});
    } else {
      std::optional<R> out;
      run_tasks(stoppable{[&op, &out](std::stop_token stop) { out.emplace(detail::invoke_stoppable(op, stop)); }});
      return std::move(*out);
    }
  }

  // Runs `f(i)` (or `f(i, stop_token)`) for every i below `count`, spread over the pool; the values
  // in index order.
  template <class F>
  auto map(std::size_t count, F&& f) {
    using R = decltype(detail::invoke_stoppable(f, std::stop_token(), std::size_t{}));
    std::vector<std::optional<R>> slots(count);
    stoppable tasks;
    tasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      tasks.emplace_back([&f, &slots, i](std::stop_token stop) { slots[i].emplace(detail::invoke_stoppable(f, stop, i)); });
    run_tasks(tasks);
    std::vector<R> out;
    out.reserve(count);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  }

 private:
  using stoppable = std::vector<std::function<void(std::stop_token)>>;
  Executor executor_;
};

// The stop token of the pool task that runs on the calling thread; a token that never stops
// elsewhere. Waits that a task makes on a runtime stop with it.
std::stop_token current_task_stop_token() noexcept;

// The number of CPUs this process may use; 0 when the operating system cannot tell.
std::size_t available_parallelism() noexcept;

// Half the CPUs this process may use, at least 1 and at most 1024; 2 when that number is unknown.
std::size_t default_max_threads() noexcept;
// The rule of default_max_threads for a given CPU count (0 = unknown).
std::size_t default_threads_for(std::size_t cpus) noexcept;

// The stored budget, or default_max_threads() while it is 0.
std::size_t get_effective_thread_limit() noexcept;

// Records the budget (0 = the default). Rebuilds the pool when it exists and the budget changed;
// 0 rebuilds every time. Throws std::runtime_error "Failed to create OVRA thread pool: ...".
void set_effective_thread_limit(std::size_t limit);

// Records the budget only; never builds or touches a pool.
void store_effective_thread_limit(std::size_t limit) noexcept;

// A pool of exactly `threads` threads. Throws as set_effective_thread_limit.
std::shared_ptr<ThreadPool> build_pool(std::size_t threads);

// The process's pool, built on first use with get_effective_thread_limit() threads. Holding the
// reference keeps that pool alive across a rebuild.
std::shared_ptr<ThreadPool> get_thread_pool();

// Whether the pool has been built in this process.
bool thread_pool_built() noexcept;

}  // namespace ovra::runtime::threading
