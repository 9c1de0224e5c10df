// A fixed set of named, signal-blocked threads that run queued tasks; the engine under the CPU
// pool and the I/O runtimes.
#pragma once
#include "ovra/cpp_only.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovra::runtime::threading {

class Executor {
 public:
  // Starts `threads` threads (at least one), thread i named `name_of(i)`. Throws std::system_error
  // when the operating system refuses a thread; the threads started so far are stopped first.
  Executor(std::size_t threads, const std::function<std::string(std::size_t)>& name_of);
  // Lets queued tasks finish, then joins the threads (a thread of this executor that drops the
  // last reference is detached instead).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void post(std::function<void()> task);
  std::size_t size() const noexcept { return threads_.size(); }
  bool owns_current_thread() const noexcept;
  // Runs one queued task on the calling thread; false when the queue was empty. Lets a thread of
  // this executor that waits for other tasks of it help instead of blocking a slot.
  bool run_one();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Completion of a group of tasks that a single caller waits for: counts finished tasks and keeps
// the exception of the first task (by submission order) that threw.
class TaskGroup {
 public:
  explicit TaskGroup(std::size_t tasks) : remaining_(tasks), errors_(tasks) {}

  // Runs task `index`, recording its exception, and signals its completion.
  void run(std::size_t index, const std::function<void()>& task) noexcept;
  // Waits for every task. A waiter on a thread of `helper` runs queued tasks meanwhile; `poll`,
  // when given, is called every few milliseconds while the wait lasts.
  void wait(Executor* helper = nullptr, const std::function<void()>& poll = {});
  // Rethrows the first recorded exception.
  void rethrow_first() const;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t remaining_;
  std::vector<std::exception_ptr> errors_;
};

}  // namespace ovra::runtime::threading
