// CPU budget and pool.
#include "runtime/threading/cpu_threads.hpp"

#include "runtime/host/hooks.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ovra::runtime::threading {

namespace {

std::atomic<std::size_t> EFFECTIVE_THREAD_LIMIT{0};

// OVRA_THREAD_POOL: created on first use; the lock guards only the copy or swap of the reference.
// Never destroyed: joining pool threads from the exit handlers of a backend could wait on a task
// that is still running, and the process's end takes the threads with it anyway.
struct PoolSlot {
  std::once_flag created;
  std::atomic<bool> built{false};
  std::shared_mutex lock;
  std::shared_ptr<ThreadPool> pool;
};
PoolSlot& OVRA_THREAD_POOL = *new PoolSlot;

}  // namespace

ThreadPool::ThreadPool(std::size_t threads)
    : executor_(threads, [](std::size_t i) { return "ovra-worker-" + std::to_string(i); }) {}

namespace {
// The stop token of the pool task running on this thread, while it runs.
thread_local std::stop_token CURRENT_TASK_STOP;
}  // namespace

std::stop_token current_task_stop_token() noexcept { return CURRENT_TASK_STOP; }

void ThreadPool::run_tasks(const std::vector<std::function<void(std::stop_token)>>& tasks) {
  if (tasks.empty()) return;
  std::stop_source stop;
  // A batch that a pool task starts stops with that task.
  std::stop_callback with_parent(CURRENT_TASK_STOP, [&stop] { stop.request_stop(); });
  std::stop_token token = stop.get_token();
  TaskGroup group(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    executor_.post([&group, &tasks, i, token] {
      // A waiting pool thread runs other callers' tasks too: keep its own task's token for after.
      std::stop_token outer = std::exchange(CURRENT_TASK_STOP, token);
      group.run(i, [&] { tasks[i](token); });
      CURRENT_TASK_STOP = std::move(outer);
    });
  group.wait(&executor_, [&stop] {
    if (!stop.stop_requested() && host::cancel::is_canceled()) stop.request_stop();
  });
  host::log::flush_deferred();
  group.rethrow_first();
}

void ThreadPool::run_tasks(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::function<void(std::stop_token)>> stoppable;
  stoppable.reserve(tasks.size());
  for (const auto& task : tasks) stoppable.emplace_back([&task](std::stop_token) { task(); });
  run_tasks(stoppable);
}

std::size_t default_threads_for(std::size_t cpus) noexcept {
  if (cpus == 0) return 2;
  std::size_t half = cpus / 2;
  return half == 0 ? 1 : std::min<std::size_t>(half, 1024);
}

std::size_t available_parallelism() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::size_t default_max_threads() noexcept { return default_threads_for(available_parallelism()); }

std::size_t get_effective_thread_limit() noexcept {
  std::size_t limit = EFFECTIVE_THREAD_LIMIT.load();
  return limit != 0 ? limit : default_max_threads();
}

std::shared_ptr<ThreadPool> build_pool(std::size_t threads) {
  try {
    return std::make_shared<ThreadPool>(threads);
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("Failed to create OVRA thread pool: ") + e.what());
  }
}

std::shared_ptr<ThreadPool> get_thread_pool() {
  std::call_once(OVRA_THREAD_POOL.created, [] {
    auto pool = build_pool(get_effective_thread_limit());
    std::unique_lock lock(OVRA_THREAD_POOL.lock);
    OVRA_THREAD_POOL.pool = std::move(pool);
    OVRA_THREAD_POOL.built = true;
  });
  std::shared_lock lock(OVRA_THREAD_POOL.lock);
  return OVRA_THREAD_POOL.pool;
}

bool thread_pool_built() noexcept { return OVRA_THREAD_POOL.built.load(); }

void set_effective_thread_limit(std::size_t limit) {
  std::size_t previous = EFFECTIVE_THREAD_LIMIT.exchange(limit);
  if (previous == limit && limit != 0) return;
  if (!OVRA_THREAD_POOL.built.load()) return;  // the first get_thread_pool uses the new budget
  std::shared_ptr<ThreadPool> fresh;
  try {
    fresh = build_pool(limit != 0 ? limit : default_max_threads());
  } catch (...) {
    EFFECTIVE_THREAD_LIMIT.store(previous);  // the old pool stays, and so does the budget it has
    throw;
  }
  std::shared_ptr<ThreadPool> old;
  {
    std::unique_lock lock(OVRA_THREAD_POOL.lock);
    old = std::exchange(OVRA_THREAD_POOL.pool, std::move(fresh));
  }
  // `old` goes when its last user lets go: here, or after a batch that still runs on it.
}

void store_effective_thread_limit(std::size_t limit) noexcept { EFFECTIVE_THREAD_LIMIT.store(limit); }

}  // namespace ovra::runtime::threading
