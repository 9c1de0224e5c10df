// Host hook slots and the queue of messages made off the host thread.
#include "runtime/host/hooks.hpp"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace ovra::runtime::host {

bool on_host_thread() noexcept {
  // The process's first thread has the process id as its thread id; in a child that the server
  // forked, the only thread continues the parent's and is the first thread of the new process.
  // Asked on every server call, so each thread asks the kernel once; the server forks only from
  // its first thread, whose answer stays true in the child.
  static thread_local const bool host = gettid() == getpid();
  return host;
}

namespace log {

namespace {

std::atomic<MessageFn> NOTICE_FN{nullptr};
std::atomic<MessageFn> WARNING_FN{nullptr};

enum class Kind { notice, warning };

std::mutex deferred_mutex;
std::deque<std::pair<Kind, std::string>> deferred;

void emit(Kind kind, const std::string& text) {
  MessageFn fn = (kind == Kind::notice ? NOTICE_FN : WARNING_FN).load(std::memory_order_acquire);
  if (fn) fn(text);
}

void send(Kind kind, std::string text) {
  if (on_host_thread()) {
    flush_deferred();  // keep the order of messages queued earlier
    emit(kind, text);
    return;
  }
  std::lock_guard lock(deferred_mutex);
  deferred.emplace_back(kind, std::move(text));
}

}  // namespace

MessageFn register_notice(MessageFn fn) noexcept { return NOTICE_FN.exchange(fn, std::memory_order_acq_rel); }
MessageFn register_warning(MessageFn fn) noexcept { return WARNING_FN.exchange(fn, std::memory_order_acq_rel); }

void notice(std::string text) { send(Kind::notice, std::move(text)); }
void warning(std::string text) { send(Kind::warning, std::move(text)); }

void flush_deferred() {
  if (!on_host_thread()) return;
  // One at a time: a hook that throws leaves the rest queued for the next flush.
  for (;;) {
    std::pair<Kind, std::string> next;
    {
      std::lock_guard lock(deferred_mutex);
      if (deferred.empty()) return;
      next = std::move(deferred.front());
      deferred.pop_front();
    }
    emit(next.first, next.second);
  }
}

}  // namespace log

namespace cancel {

namespace {
std::atomic<CancelFn> CANCEL_FN{nullptr};
}

CancelFn register_hook(CancelFn fn) noexcept { return CANCEL_FN.exchange(fn, std::memory_order_acq_rel); }

bool is_canceled() noexcept {
  CancelFn fn = CANCEL_FN.load(std::memory_order_acquire);
  return fn && fn();
}

}  // namespace cancel

namespace retry_config {

namespace {
std::atomic<MaxAttemptsFn> MAX_ATTEMPTS_FN{nullptr};
}

MaxAttemptsFn register_hook(MaxAttemptsFn fn) noexcept { return MAX_ATTEMPTS_FN.exchange(fn, std::memory_order_acq_rel); }

std::uint32_t max_attempts() {
  MaxAttemptsFn fn = MAX_ATTEMPTS_FN.load(std::memory_order_acquire);
  return fn ? fn() : 30;
}

}  // namespace retry_config

}  // namespace ovra::runtime::host
