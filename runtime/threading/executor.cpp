// Executor and task groups.
#include "runtime/threading/executor.hpp"

#include "runtime/threading/thread.hpp"

#include <chrono>

namespace ovra::runtime::threading {

Executor::Executor(std::size_t threads, const std::function<std::string(std::size_t)>& name_of) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  // When a constructor throws, the destructor does not run, and destroying a joinable std::thread
  // ends the process. The threads already started must therefore be joined here.
  try {
    for (std::size_t i = 0; i < threads; ++i)
      threads_.push_back(start_thread(name_of(i), [this] { work(); }));
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

Executor::~Executor() {
  {
    // Setting the flag under the lock keeps a worker from missing the notification between testing
    // its condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void Executor::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

bool Executor::owns_current_thread() const noexcept {
  auto self = std::this_thread::get_id();
  for (const auto& t : threads_)
    if (t.get_id() == self) return true;
  return false;
}

bool Executor::run_one() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  // The lock is released by now, so the task can post to this executor.
  task();
  return true;
}

void Executor::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Testing the queue rather than stopping_ lets the workers drain it before they exit.
      if (queue_.empty()) return;  // stopping, and nothing left to do
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();  // tasks record their own exceptions (TaskGroup::run)
  }
}

void TaskGroup::run(std::size_t index, const std::function<void()>& task) noexcept {
  std::exception_ptr error;
  try {
    task();
  } catch (...) {
    error = std::current_exception();
  }
  // Notify under the lock: the waiter may destroy this group as soon as it sees zero.
  std::lock_guard lock(mutex_);
  // Each task writes the slot of its own index, so rethrow_first can go by position.
  errors_[index] = error;
  if (--remaining_ == 0) done_.notify_all();
}

void TaskGroup::wait(Executor* helper, const std::function<void()>& poll) {
  using namespace std::chrono_literals;
  bool helping = helper && helper->owns_current_thread();
  std::unique_lock lock(mutex_);
  while (remaining_ != 0) {
    if (helping) {
      // The task run here may belong to this group, and its run() needs mutex_.
      lock.unlock();
      bool ran = helper->run_one();
      lock.lock();
      if (ran) continue;
    }
    if (poll) {
      lock.unlock();
      poll();
      lock.lock();
      // A task may have finished during the poll, when nobody was waiting on done_; sleeping now
      // would miss that signal.
      if (remaining_ == 0) break;
    }
    // A helper wakes every 1 ms because newly queued tasks signal ready_, not done_; polling alone
    // makes do with 10 ms.
    if (poll || helping)
      done_.wait_for(lock, helping ? 1ms : 10ms);
    else
      done_.wait(lock);
  }
}

void TaskGroup::rethrow_first() const {
  for (const auto& e : errors_)
    if (e) std::rethrow_exception(e);
}

}  // namespace ovra::runtime::threading
