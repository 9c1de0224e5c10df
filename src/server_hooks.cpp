// Host hooks of the model layer.
#include "server_hooks.hpp"

#include "runtime/host/hooks.hpp"
#include "common/settings/download_log_level.hpp"

#include "bgworker/loop.hpp"
#include "pg/report.hpp"
#include "pg/guard.hpp"
#include "settings.hpp"

extern "C" {
#include "libpq/libpq.h"
#include "storage/pmsignal.h"
#include "storage/proc.h"
#include "tcop/tcopprot.h"
#include "utils/timeout.h"
}

#include <atomic>
#include <optional>
#include <string_view>

namespace ovra::hooks {

namespace {

using model_log::DownloadLogLevel;

DownloadLogLevel current_level() {
  const char* value = settings::MODEL_DOWNLOAD_LOG_LEVEL;
  return model_log::resolve(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// Routes `text` by `ovra.download_log_level`: at `level` with `sqlstate` under 'notice', to the
// server log only under 'log', nowhere under 'off'.
void route(int level, int sqlstate, const std::string& text) {
  switch (current_level()) {
    case DownloadLogLevel::Notice:
      return pg::report(level, sqlstate, text);
    case DownloadLogLevel::Log:
      return pg::report(LOG, ERRCODE_SUCCESSFUL_COMPLETION, text);
    case DownloadLogLevel::Off:
      return;
  }
}

}  // namespace

void notice_hook(const std::string& text) { route(NOTICE, ERRCODE_SUCCESSFUL_COMPLETION, text); }

void warning_hook(const std::string& text) { route(WARNING, ERRCODE_WARNING, text); }

namespace {

// Set on the process's own thread once the postmaster is known to be gone; read on any thread.
std::atomic<bool> postmaster_gone{false};

// The server looks at the client's socket only while it processes interrupts, which a wait for the
// pool or a runtime puts off until the work has returned. Look now, as it would, so that a client
// that went away stops the work. The process's own thread only.
void check_client_connection() {
  if (!CheckClientConnectionPending) return;
  CheckClientConnectionPending = false;
  if (client_connection_check_interval <= 0 || MyProcPort == nullptr) return;
  try {
    if (!pg::call([] { return pq_check_connection(); })) {
      ClientConnectionLost = true;
      InterruptPending = true;
      return;
    }
    pg::call([] { enable_timeout_after(CLIENT_CONNECTION_CHECK_TIMEOUT, client_connection_check_interval); });
  } catch (const pg::ServerError&) {
    // Left to the server's own check once the wait is over, which reports the failure.
    CheckClientConnectionPending = true;
    InterruptPending = true;
  }
}

}  // namespace

// Whether the interrupts pending now will end the statement or the session: a cancel or statement
// timeout, a termination request, a transaction timeout, a lost client, or a postmaster that is
// gone. A pending interrupt alone is not enough: other sessions set it too (a DROP DATABASE
// elsewhere sends every backend a barrier), and stopping work for those would end it early without
// any error to show for it. In a background worker a pending stop counts too: its SIGTERM handler
// only sets a flag, and fast shutdown or DROP DATABASE ... WITH (FORCE) wait for it to end. Off
// the process's own thread only the flags are read.
bool cancel_hook() {
  if (bgworker::stop_requested()) return true;
  if (runtime::host::on_host_thread() && IsUnderPostmaster) {
    check_client_connection();
    if (!postmaster_gone.load(std::memory_order_relaxed) && !PostmasterIsAlive()) postmaster_gone = true;
  }
  if (postmaster_gone.load(std::memory_order_relaxed)) return true;
  return InterruptPending && (QueryCancelPending || ProcDiePending || ClientConnectionLost ||
                              (TransactionTimeoutPending && TransactionTimeout > 0));
}

std::uint32_t resolve_max_attempts() {
  int attempts = settings::MODEL_DOWNLOAD_MAX_ATTEMPTS;
  return attempts < 1 ? 1u : static_cast<std::uint32_t>(attempts);
}

void register_host_hooks() {
  runtime::host::log::register_notice(notice_hook);
  runtime::host::log::register_warning(warning_hook);
  runtime::host::retry_config::register_hook(resolve_max_attempts);
  runtime::host::cancel::register_hook(cancel_hook);
}

}  // namespace ovra::hooks
