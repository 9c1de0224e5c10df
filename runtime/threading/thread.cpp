// Signal-blocked, named threads.
#include "runtime/threading/thread.hpp"

#include <pthread.h>
#include <signal.h>

namespace ovra::runtime::threading {

namespace {

// Restores the caller's signal mask when the thread has been created.
class MaskAllSignals {
 public:
  MaskAllSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~MaskAllSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  MaskAllSignals(const MaskAllSignals&) = delete;
  MaskAllSignals& operator=(const MaskAllSignals&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

std::thread start_thread(std::string name, std::function<void()> body) {
  // A new thread inherits the creating thread's mask: block everything around its creation.
  MaskAllSignals masked;
  std::string short_name = name.substr(0, 15);
  std::thread t([short_name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), short_name.c_str());  // before the body runs
    body();
  });
  // And by its creator, so the name is in place for anyone who looks once this returns.
  pthread_setname_np(t.native_handle(), short_name.c_str());
  return t;
}

void block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

}  // namespace ovra::runtime::threading
