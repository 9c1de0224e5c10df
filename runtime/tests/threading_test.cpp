// CPU pool, I/O runtimes and their budgets.
#include "runtime/host/hooks.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "runtime/threading/io_runtimes.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace ovra::runtime::threading;
using namespace std::chrono_literals;

std::string thread_name() {
  // Linux keeps at most 15 characters and a terminator; pthread_getname_np fails on a buffer too
  // small for the name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(DefaultMaxThreads, HalfTheCpusWithinBounds) {
  EXPECT_EQ(default_threads_for(0), 2u);  // unknown
  // Halves round down, so 3 gives 1; 1 / 2 = 0 is raised to 1, and 4096 / 2 = 2048 is cut to 1024.
  EXPECT_EQ(default_threads_for(1), 1u);
  EXPECT_EQ(default_threads_for(2), 1u);
  EXPECT_EQ(default_threads_for(3), 1u);
  EXPECT_EQ(default_threads_for(16), 8u);
  EXPECT_EQ(default_threads_for(4096), 1024u);
  EXPECT_GE(default_max_threads(), 1u);
}

TEST(ThreadPool, RunsTasksOnNamedThreadsAndKeepsOrder) {
  ThreadPool pool(3);
  std::mutex m;
  std::set<std::string> names;
  auto values = pool.map(64, [&](std::size_t i) {
    // The sleep comes before the lock so that tasks can overlap; the mutex guards only the shared
    // set.
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(m);
    names.insert(thread_name());
    return i * i;
  });
  ASSERT_EQ(values.size(), 64u);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], i * i);
  // Which threads take a task is up to the scheduler, so any subset of the three names passes.
  for (const auto& n : names)
    EXPECT_THAT(n, testing::AnyOf("ovra-worker-0", "ovra-worker-1", "ovra-worker-2"));
  // A search with rfind from position 0 can match only there, so 0 means the name has the prefix.
  EXPECT_EQ(pool.install([] { return thread_name().rfind("ovra-worker-", 0); }), 0u);
}

TEST(ThreadPool, RethrowsTheFirstFailureAfterEveryTaskEnded) {
  ThreadPool pool(2);
  std::atomic<int> finished{0};
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] {
    std::this_thread::sleep_for(5ms);
    ++finished;
  });
  // Two tasks throw, and position decides, not time: run_tasks rethrows the error at index 1 even
  // if index 2 failed earlier. A logic_error would not match the handler below and would fail the
  // test.
  tasks.emplace_back([] { throw std::runtime_error("second"); });
  tasks.emplace_back([] { throw std::logic_error("third"); });
  tasks.emplace_back([&] {
    std::this_thread::sleep_for(5ms);
    ++finished;
  });
  try {
    pool.run_tasks(tasks);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  // A failure does not cut the batch short: the count is 2 because the wait lasts until the
  // sleeping tasks at both ends have returned.
  EXPECT_EQ(finished.load(), 2);
  EXPECT_THROW(pool.install([]() -> int { throw std::out_of_range("x"); }), std::out_of_range);
}

TEST(ThreadPool, NestedBatchesDoNotDeadlock) {
  ThreadPool pool(1);
  // The outer task holds the only thread while map queues four more tasks behind it.
  // TaskGroup::wait notices that it runs on a thread of the pool and takes them from the queue
  // itself; a plain blocking wait would never end.
  auto sums = pool.install([&] { return pool.map(4, [](std::size_t i) { return i + 1; }); });
  EXPECT_EQ(sums, (std::vector<std::size_t>{1, 2, 3, 4}));
}

TEST(ThreadPool, MessagesFromPoolThreadsAreEmittedByTheCaller) {
  // Static, so the hook can use it without a capture; cleared because it outlives a single run of
  // the test.
  static std::vector<std::string> seen;
  seen.clear();
  ovra::testing::ScopedHostHooks hooks;
  hooks.on_warning = [](const std::string& t) {
    seen.push_back(t + (ovra::runtime::host::on_host_thread() ? "@host" : "@pool"));
  };
  ThreadPool pool(2);
  pool.install([] {
    ovra::runtime::host::log::warning("one");
    ovra::runtime::host::log::warning("two");
  });
  // The texts are sent on a pool thread but reach the hook in run_tasks, which flushes deferred
  // messages on the waiting thread once the batch has ended.
  EXPECT_EQ(seen, (std::vector<std::string>{"one@host", "two@host"}));
}

// Sleeps up to a minute in short steps unless asked to stop.
std::string until_stopped(std::stop_token stop) {
  for (int i = 0; i < 60'000; ++i) {
    if (stop.stop_requested()) return "stopped";
    std::this_thread::sleep_for(1ms);
  }
  // Reaching this means no stop request came; the caller's comparison then fails instead of the
  // test hanging.
  return "finished";
}

// A cancel that only the waiting (host) thread sees reaches every task through its stop token: a
// task of the batch, the tasks of a batch that a task started, and a runtime wait that a task made
// without a token of its own.
TEST(ThreadPool, AHostCancelStopsEveryTaskThroughItsToken) {
  static std::atomic<bool> cancel{false};
  ovra::testing::ScopedHostHooks hooks;
  // Pool threads get false from this hook, so a task can learn of the cancel only through its
  // token.
  hooks.is_canceled = [] { return cancel.load() && ovra::runtime::host::on_host_thread(); };
  ThreadPool pool(3);
  std::thread canceller([] {
    std::this_thread::sleep_for(20ms);
    cancel = true;
  });
  // The waiting thread polls the hook and stops the batch's source, which task 0 sees directly.
  // Stop callbacks pass the request on to the source of task 1's inner batch and to the runtime
  // wait of task 2.
  auto outcomes = pool.map(3, [&pool](std::size_t i, std::stop_token stop) -> std::string {
    if (i == 0) return until_stopped(stop);
    if (i == 1) {
      auto inner = pool.map(2, [](std::size_t, std::stop_token s) { return until_stopped(s); });
      return inner[0] + "," + inner[1];
    }
    return GLOBAL_MODEL_RUNTIME().get()->block_on(until_stopped);
  });
  canceller.join();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"stopped", "stopped,stopped", "stopped"}));
  // Reset before the next batch, whose waiter polls the same hook and could stop it too.
  cancel = false;
  EXPECT_EQ(pool.install([](std::stop_token stop) { return stop.stop_requested(); }), false);  // a new batch, a new token
}

// The process's pool: built lazily with the stored budget, rebuilt only when the budget changes.
TEST(ThreadPool, GlobalPoolFollowsTheBudget) {
  store_effective_thread_limit(3);
  // Holds as long as nothing earlier in the process called get_thread_pool; the tests above use
  // ThreadPool objects of their own.
  EXPECT_FALSE(thread_pool_built());
  set_effective_thread_limit(2);  // no pool yet: nothing is built
  EXPECT_FALSE(thread_pool_built());
  auto first = get_thread_pool();
  EXPECT_EQ(first->size(), 2u);

  set_effective_thread_limit(2);  // the same budget: the same pool
  EXPECT_EQ(get_thread_pool(), first);

  set_effective_thread_limit(4);
  auto second = get_thread_pool();
  // Since `first` is still held, the new pool cannot reuse its address and compare equal by
  // chance.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size(), 4u);
  EXPECT_EQ(first->install([] { return 7; }), 7);  // a holder of the old pool can still use it

  set_effective_thread_limit(0);  // 0 rebuilds each time, with the default size
  auto third = get_thread_pool();
  // The limit goes from 0 to 0, yet the early return for an unchanged budget applies only to
  // nonzero values.
  set_effective_thread_limit(0);
  EXPECT_NE(get_thread_pool(), third);
  EXPECT_EQ(get_thread_pool()->size(), default_max_threads());
  EXPECT_EQ(get_effective_thread_limit(), default_max_threads());
}

TEST(IoRuntimes, WorkerThreadsVariable) {
  EXPECT_EQ(parse_worker_threads("8"), 8u);
  EXPECT_EQ(parse_worker_threads("+8"), 8u);
  // One sign "+" is dropped and nothing is trimmed, so blanks and "-" fail as non-digits. "0"
  // parses but is refused, and the last value is caught before the multiplication would overflow.
  for (const char* bad : {"", "+", "-", "0", "-3", "8 ", " 8", "abc", "99999999999999999999999"})
    EXPECT_EQ(parse_worker_threads(bad), std::nullopt) << bad;

  ovra::testing::ScopedHostHooks hooks;
  // A stored limit of 0 lets the environment variable decide; any other value wins over it, as the
  // last check shows.
  store_effective_io_thread_limit(0);
  // These guards are destroyed in reverse order, each restoring what the one before it had set, so
  // the original value returns last.
  ovra::testing::EnvVar plus("ASYNC_WORKER_THREADS", "+8");
  EXPECT_EQ(get_effective_io_thread_limit(), 8u);
  ovra::testing::EnvVar blank("ASYNC_WORKER_THREADS", "8 ");
  // The I/O default is the whole CPU count, not half of it as for the CPU pool.
  EXPECT_EQ(get_effective_io_thread_limit(), available_parallelism());
  EXPECT_EQ(hooks.warnings(), (std::vector<std::string>{"ASYNC_WORKER_THREADS='8 ' is not a positive integer; "
                                                        "ignoring it and using the default worker count"}));
  ovra::testing::EnvVar invalid("ASYNC_WORKER_THREADS", "8\xff");  // not valid UTF-8: as if absent, without a warning
  EXPECT_EQ(get_effective_io_thread_limit(), available_parallelism());
  ovra::testing::EnvVar unset("ASYNC_WORKER_THREADS", nullptr);
  EXPECT_EQ(get_effective_io_thread_limit(), available_parallelism());
  // Each lookup that meets a malformed value warns anew, so one warning matches the one lookup
  // made under `blank`.
  EXPECT_EQ(hooks.warnings().size(), 1u);
  store_effective_io_thread_limit(5);
  EXPECT_EQ(get_effective_io_thread_limit(), 5u);
}

TEST(IoRuntimes, ManagedRuntimesAreBuiltOnUseAndRebuiltTogether) {
  store_effective_io_thread_limit(2);
  ManagedRuntime& model = GLOBAL_MODEL_RUNTIME();
  // Calling the accessor creates only the ManagedRuntime object; threads start at the first get().
  EXPECT_FALSE(GLOBAL_TOOLS_RUNTIME().built());
  auto first = model.get();
  // Storing a budget rebuilds nothing, so the size is 2 only when the get() above is the model
  // runtime's first use in the process.
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(first->block_on([](std::stop_token) { return thread_name(); }), "ovra-io-model");

  set_effective_io_thread_limit(2);  // unchanged: no rebuild
  EXPECT_EQ(model.get(), first);
  // Going from 2 to 3 rebuilds the runtimes in the registry, which a runtime enters at its first
  // get().
  set_effective_io_thread_limit(3);
  EXPECT_NE(model.get(), first);
  EXPECT_EQ(model.get()->size(), 3u);
  EXPECT_FALSE(GLOBAL_TOOLS_RUNTIME().built());  // never used: never built
  EXPECT_EQ(GLOBAL_TOOLS_RUNTIME().get()->size(), 3u);
}

TEST(IoRuntimes, BlockOnStopsTheTaskWhenTheHostCancels) {
  ovra::testing::ScopedHostHooks hooks;
  auto runtime = GLOBAL_VOLUME_RUNTIME().get();
  std::thread canceller([&hooks] {
    std::this_thread::sleep_for(20ms);
    hooks.cancel = true;
  });
  // While this thread waits it polls the cancel hook about every 10 ms and turns a true answer
  // into a stop request.
  std::string outcome = runtime->block_on([](std::stop_token stop) -> std::string {
    for (int i = 0; i < 60'000; ++i) {  // a minute, unless stopped
      if (stop.stop_requested()) return "stopped";
      std::this_thread::sleep_for(1ms);
    }
    return "finished";
  });
  canceller.join();
  EXPECT_EQ(outcome, "stopped");
  // The test has not reset `cancel`, but a stop is only a request: this task ignores its token and
  // its exception still arrives.
  EXPECT_THROW(runtime->block_on([](std::stop_token) -> int { throw std::runtime_error("io failed"); }),
               std::runtime_error);
}

}  // namespace
