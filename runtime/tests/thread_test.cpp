/*
 * Checks that a thread from start_thread runs with the probed signals blocked and a shortened
 * name, while the calling thread's signal mask is the same after as before.
 */
#include "runtime/threading/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>

namespace {

TEST(StartThread, BlocksEverySignalAndKeepsTheCallersMask) {
  sigset_t before;
  // With a null new set the call only reads the mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  bool all_blocked = true;
  std::array<char, 16> name{};
  auto t = ovra::runtime::threading::start_thread("ovra-worker-12345678", [&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGHUP, SIGALRM, SIGCHLD})
      all_blocked = all_blocked && sigismember(&mask, sig);
    pthread_getname_np(pthread_self(), name.data(), name.size());
  });
  // Joining makes the thread's writes to all_blocked and name visible to the checks below.
  t.join();

  EXPECT_TRUE(all_blocked);
  EXPECT_STREQ(name.data(), "ovra-worker-123");  // the kernel keeps 15 bytes

  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig < NSIG; ++sig)
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "signal " << sig;
}

}  // namespace
