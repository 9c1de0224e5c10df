// The model layer's host hooks for one scope of a test: notices and warnings are kept for the test
// to read, the cancel hook answers `cancel` and the retry hook `max_attempts`. The hooks registered
// before come back when the scope ends, even when an assertion ends the test early. A scope opened
// inside another one takes over until it ends.
#pragma once

#include "runtime/host/hooks.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ovra::testing {

class ScopedHostHooks {
 public:
  std::atomic<bool> cancel{false};
  std::atomic<std::uint32_t> max_attempts{30};

  // What each hook does; a test may replace one before its work starts. The cancel hook is asked
  // from any thread.
  using MessageFn = std::function<void(const std::string&)>;
  MessageFn on_notice = [this](const std::string& text) { keep(notices_, text); };
  MessageFn on_warning = [this](const std::string& text) { keep(warnings_, text); };
  std::function<bool()> is_canceled = [this] { return cancel.load(); };

  ScopedHostHooks() {
    outer_ = ACTIVE.exchange(this);
    notice_ = runtime::host::log::register_notice([](const std::string& t) { ACTIVE.load()->on_notice(t); });
    warning_ = runtime::host::log::register_warning([](const std::string& t) { ACTIVE.load()->on_warning(t); });
    cancel_ = runtime::host::cancel::register_hook([] { return ACTIVE.load()->is_canceled(); });
    retry_ = runtime::host::retry_config::register_hook([] { return ACTIVE.load()->max_attempts.load(); });
  }
  ~ScopedHostHooks() {
    runtime::host::log::register_notice(notice_);
    runtime::host::log::register_warning(warning_);
    runtime::host::cancel::register_hook(cancel_);
    runtime::host::retry_config::register_hook(retry_);
    ACTIVE = outer_;
  }
  ScopedHostHooks(const ScopedHostHooks&) = delete;
  ScopedHostHooks& operator=(const ScopedHostHooks&) = delete;

  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    notices_.clear();
    warnings_.clear();
  }

 private:
  void keep(std::vector<std::string>& into, const std::string& text) {
    std::lock_guard lock(mutex_);
    into.push_back(text);
  }

  static inline std::atomic<ScopedHostHooks*> ACTIVE{nullptr};

  ScopedHostHooks* outer_ = nullptr;
  runtime::host::log::MessageFn notice_ = nullptr;
  runtime::host::log::MessageFn warning_ = nullptr;
  runtime::host::cancel::CancelFn cancel_ = nullptr;
  runtime::host::retry_config::MaxAttemptsFn retry_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> notices_, warnings_;
};

}  // namespace ovra::testing
