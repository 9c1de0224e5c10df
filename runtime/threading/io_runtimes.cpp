// I/O budget and managed runtimes.
#include "runtime/threading/io_runtimes.hpp"

#include "runtime/host/hooks.hpp"
#include "common/text/utf8.hpp"
#include "runtime/threading/cpu_threads.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ovra::runtime::threading {

namespace {

std::atomic<std::size_t> EFFECTIVE_IO_THREAD_LIMIT{0};

// Runtimes built in this process, in the order of first use. Held only to append or copy.
std::mutex REGISTRY_MUTEX;
std::vector<ManagedRuntime*> REGISTRY;

}  // namespace

Runtime::Runtime(std::string name, std::string thread_name, std::size_t threads)
    : name_(std::move(name)), executor_(threads, [&thread_name](std::size_t) { return thread_name; }) {}

void Runtime::wait_for(const std::function<void()>& task, std::stop_source& stop) {
  if (executor_.owns_current_thread())
    throw std::logic_error("a thread of runtime " + name_ + " waited on its own runtime");
  // A wait made by a pool task stops with that task.
  std::stop_callback with_task(current_task_stop_token(), [&stop] { stop.request_stop(); });
  TaskGroup group(1);
  executor_.post([&group, &task] { group.run(0, task); });
  group.wait(nullptr, [&stop] {
    if (!stop.stop_requested() && host::cancel::is_canceled()) stop.request_stop();
  });
  host::log::flush_deferred();
  group.rethrow_first();
}

std::optional<std::size_t> parse_worker_threads(std::string_view value) noexcept {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    if (n > (SIZE_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::size_t get_effective_io_thread_limit() {
  if (std::size_t limit = EFFECTIVE_IO_THREAD_LIMIT.load(); limit != 0) return limit;
  constexpr const char* variable = "ASYNC_WORKER_THREADS";
  // A value that is not valid UTF-8 counts as absent, like one that is not set at all.
  if (auto value = text::env_utf8(variable)) {
    if (auto n = parse_worker_threads(*value)) return *n;
    host::log::warning(std::string(variable) + "='" + *value +
                       "' is not a positive integer; ignoring it and using the default worker count");
  }
  std::size_t cpus = available_parallelism();
  return cpus != 0 ? cpus : 1;
}

std::shared_ptr<Runtime> build_runtime(const std::string& name, const std::string& thread_name) {
  std::size_t threads = get_effective_io_thread_limit();
  try {
    return std::make_shared<Runtime>(name, thread_name, threads);
  } catch (const std::system_error& e) {
    throw std::runtime_error("unable to construct async runtime " + name + ": " + e.what());
  }
}

std::shared_ptr<Runtime> ManagedRuntime::get() {
  std::call_once(created_, [this] {
    auto runtime = build_runtime(name_, thread_name_);
    {
      std::unique_lock lock(lock_);
      runtime_ = std::move(runtime);
    }
    {
      std::lock_guard lock(REGISTRY_MUTEX);
      REGISTRY.push_back(this);
    }
    built_ = true;
  });
  std::shared_lock lock(lock_);
  return runtime_;
}

void ManagedRuntime::replace(std::shared_ptr<Runtime> fresh) {
  std::shared_ptr<Runtime> old;
  {
    std::unique_lock lock(lock_);
    old = std::exchange(runtime_, std::move(fresh));
  }
}

// The runtimes live until the process ends, never destroyed by exit handlers (see OVRA_THREAD_POOL).
ManagedRuntime& GLOBAL_MODEL_RUNTIME() {
  static ManagedRuntime& runtime = *new ManagedRuntime("GLOBAL_MODEL_RUNTIME", "ovra-io-model");
  return runtime;
}

ManagedRuntime& GLOBAL_VOLUME_RUNTIME() {
  static ManagedRuntime& runtime = *new ManagedRuntime("GLOBAL_VOLUME_RUNTIME", "ovra-io-volume");
  return runtime;
}

ManagedRuntime& GLOBAL_TOOLS_RUNTIME() {
  static ManagedRuntime& runtime = *new ManagedRuntime("GLOBAL_TOOLS_RUNTIME", "ovra-io-tools");
  return runtime;
}

void set_effective_io_thread_limit(std::size_t limit) {
  std::size_t previous = EFFECTIVE_IO_THREAD_LIMIT.exchange(limit);
  if (previous == limit && limit != 0) return;
  std::vector<ManagedRuntime*> runtimes;
  {
    std::lock_guard lock(REGISTRY_MUTEX);
    runtimes = REGISTRY;
  }
  // Every runtime is built before any is swapped in: when one cannot be built, all keep running
  // as they were, and so does the budget they were built with.
  std::vector<std::pair<ManagedRuntime*, std::shared_ptr<Runtime>>> fresh;
  try {
    for (ManagedRuntime* runtime : runtimes) {
      if (!runtime->built()) continue;  // still being built for the first time: it reads the budget itself
      fresh.emplace_back(runtime, build_runtime(runtime->name(), runtime->thread_name()));
    }
  } catch (...) {
    EFFECTIVE_IO_THREAD_LIMIT.store(previous);
    throw;
  }
  for (auto& [runtime, built] : fresh) runtime->replace(std::move(built));
}

void store_effective_io_thread_limit(std::size_t limit) noexcept { EFFECTIVE_IO_THREAD_LIMIT.store(limit); }

}  // namespace ovra::runtime::threading
