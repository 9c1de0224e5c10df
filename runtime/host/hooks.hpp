// The model layer's only way to its host: four process-wide slots that the extension fills while
// it loads. Empty slots behave as a host with nothing to say: messages are dropped, nothing is
// cancelled, downloads try 30 times. Each registration returns the hook it replaced (nullptr for an
// empty slot), so that whoever fills a slot for a while can put back what was there.
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <string>

namespace ovra::runtime::host {

// True on the process's own thread, the only one on which the message and retry hooks may run.
bool on_host_thread() noexcept;

namespace log {

using MessageFn = void (*)(const std::string& text);

MessageFn register_notice(MessageFn fn) noexcept;
MessageFn register_warning(MessageFn fn) noexcept;

// Routine progress (downloads, model loading) and warnings (retries, cache problems, ignored
// settings). On the host thread the hook runs at once; on any other thread the message is queued
// and the host thread emits it, in order, at its next flush.
void notice(std::string text);
void warning(std::string text);

// Emits the queued messages in the order they were queued; does nothing off the host thread. The
// CPU pool and the I/O runtimes call it when a caller's wait ends, before returning or rethrowing.
void flush_deferred();

}  // namespace log

namespace cancel {

using CancelFn = bool (*)();

// `register` is a C++ keyword, hence the longer name.
CancelFn register_hook(CancelFn fn) noexcept;

// Whether the current operation is to stop; false while no hook is registered. Any thread.
bool is_canceled() noexcept;

}  // namespace cancel

namespace retry_config {

using MaxAttemptsFn = std::uint32_t (*)();

MaxAttemptsFn register_hook(MaxAttemptsFn fn) noexcept;

// Total attempts of one model-hub file download; 30 while no hook is registered.
std::uint32_t max_attempts();

}  // namespace retry_config

}  // namespace ovra::runtime::host
