// Host hooks of the model layer.
#include "hooks.hpp"

#include "host/hooks.hpp"
#include "ovra/download_log_level.hpp"

#include "pg/guard.hpp"
#include "settings.hpp"

#include <optional>
#include <string_view>

namespace ovra::hooks {

namespace {

using model_log::DownloadLogLevel;

DownloadLogLevel current_level() {
  const char* value = settings::MODEL_DOWNLOAD_LOG_LEVEL;
  return model_log::resolve(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// Reports `text` unchanged at `level` with `sqlstate`, skipping the work when nobody would see it.
void report(int level, int sqlstate, const std::string& text) {
  if (!message_level_is_interesting(level)) return;
  const char* message = text.c_str();
  pg::call([level, sqlstate, message] { ereport(level, errcode(sqlstate), errmsg_internal("%s", message)); });
}

// Routes `text` by `ovra.download_log_level`: at `level` with `sqlstate` under 'notice', to the
// server log only under 'log', nowhere under 'off'.
void route(int level, int sqlstate, const std::string& text) {
  switch (current_level()) {
    case DownloadLogLevel::Notice:
      return report(level, sqlstate, text);
    case DownloadLogLevel::Log:
      return report(LOG, ERRCODE_SUCCESSFUL_COMPLETION, text);
    case DownloadLogLevel::Off:
      return;
  }
}

}  // namespace

void notice_hook(const std::string& text) { route(NOTICE, ERRCODE_SUCCESSFUL_COMPLETION, text); }

void warning_hook(const std::string& text) { route(WARNING, ERRCODE_WARNING, text); }

// Only reads the interrupt flags, so any thread may ask. A pending interrupt alone is not enough:
// other sessions set it too (a DROP DATABASE elsewhere sends every backend a barrier), and stopping
// work for those would end it early without any error to show for it.
bool cancel_hook() { return InterruptPending && (QueryCancelPending || ProcDiePending); }

std::uint32_t resolve_max_attempts() {
  int attempts = settings::MODEL_DOWNLOAD_MAX_ATTEMPTS;
  return attempts < 1 ? 1u : static_cast<std::uint32_t>(attempts);
}

void register_host_hooks() {
  host::log::register_notice(notice_hook);
  host::log::register_warning(warning_hook);
  host::retry_config::register_hook(resolve_max_attempts);
  host::cancel::register_hook(cancel_hook);
}

}  // namespace ovra::hooks
