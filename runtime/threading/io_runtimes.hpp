// The I/O budget and the named runtimes that run remote calls and other blocking I/O off the
// backend thread (threads "ovra-io-model", "ovra-io-volume", "ovra-io-tools"). A runtime is built
// on first use and rebuilt, as a whole, when the budget changes.
#pragma once
#include "ovra/cpp_only.hpp"

#include "runtime/threading/executor.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ovra::runtime::threading {

class Runtime {
 public:
  Runtime(std::string name, std::string thread_name, std::size_t threads);
  const std::string& name() const noexcept { return name_; }
  std::size_t size() const noexcept { return executor_.size(); }

  // Runs `f(stop_token)` on the runtime and waits for it. While waiting, the caller polls the host's
  // cancel hook; once it answers true the token is asked to stop, and the wait goes on until `f`
  // returns, so nothing of the caller's is still in use afterwards. The value (or exception) of `f`
  // comes back unchanged: a task that stopped early says so in its own result, and the caller's
  // own interrupt check then raises the cancel. Not for a thread of this runtime.
  template <class F>
  std::invoke_result_t<F&, std::stop_token> block_on(F&& f) {
    using R = std::invoke_result_t<F&, std::stop_token>;
    std::stop_source stop;
    if constexpr (std::is_void_v<R>) {
      wait_for([&f, token = stop.get_token()] { f(token); }, stop);
    } else {
      std::optional<R> out;
      wait_for([&f, &out, token = stop.get_token()] { out.emplace(f(token)); }, stop);
      return std::move(*out);
    }
  }

  // The same for a caller that has a stop token of its own: a stop of `caller` stops the task too,
  // as the host's cancel does.
  template <class F>
  std::invoke_result_t<F&, std::stop_token> block_on(std::stop_token caller, F&& f) {
    return block_on([&caller, &f](std::stop_token own) {
      std::stop_source either;
      std::stop_callback on_own(own, [&either] { either.request_stop(); });
      std::stop_callback on_caller(caller, [&either] { either.request_stop(); });
      return f(either.get_token());
    });
  }

  // Queues `task` without waiting; it must own everything it uses.
  void spawn(std::function<void()> task) { executor_.post(std::move(task)); }

 private:
  void wait_for(const std::function<void()>& task, std::stop_source& stop);

  std::string name_;
  Executor executor_;
};

// A runtime declared as a process-wide static, built on first `get`.
class ManagedRuntime {
 public:
  ManagedRuntime(std::string name, std::string thread_name)
      : name_(std::move(name)), thread_name_(std::move(thread_name)) {}
  ManagedRuntime(const ManagedRuntime&) = delete;
  ManagedRuntime& operator=(const ManagedRuntime&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::string& thread_name() const noexcept { return thread_name_; }

  // The current runtime, built on first use. Throws std::runtime_error
  // "unable to construct async runtime {name}: {reason}" when it cannot be built.
  std::shared_ptr<Runtime> get();
  bool built() const noexcept { return built_.load(); }

 private:
  friend void set_effective_io_thread_limit(std::size_t limit);
  void replace(std::shared_ptr<Runtime> fresh);

  std::string name_;
  std::string thread_name_;
  std::once_flag created_;
  std::atomic<bool> built_{false};
  std::shared_mutex lock_;
  std::shared_ptr<Runtime> runtime_;
};

ManagedRuntime& GLOBAL_MODEL_RUNTIME();   // remote model adapters
ManagedRuntime& GLOBAL_VOLUME_RUNTIME();  // volumes and object stores
ManagedRuntime& GLOBAL_TOOLS_RUNTIME();   // the tools hub

// The stored budget when above 0, else ASYNC_WORKER_THREADS when it holds a positive integer, else
// the CPU count (1 when unknown). A malformed variable is reported through the warning hook.
std::size_t get_effective_io_thread_limit();

// The value of ASYNC_WORKER_THREADS as a count: an optional "+" and decimal digits, above 0.
std::optional<std::size_t> parse_worker_threads(std::string_view value) noexcept;

// Records the budget (0 = the fallback) and rebuilds every runtime already built, unless the same
// non-zero budget is already stored. When any runtime cannot be rebuilt, none is replaced and the
// previous budget is restored; the failure is rethrown.
void set_effective_io_thread_limit(std::size_t limit);

// Records the budget only; never builds or touches a runtime.
void store_effective_io_thread_limit(std::size_t limit) noexcept;

// A runtime of get_effective_io_thread_limit() threads, each named `thread_name`.
std::shared_ptr<Runtime> build_runtime(const std::string& name, const std::string& thread_name);

}  // namespace ovra::runtime::threading
