// The extension's settings and what keeps the model layer in line with them: the egress
// allow-list and the CPU and I/O thread budgets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ovra::settings {

// The settings' storage, read by the server and by the code that needs a value.
extern int MAX_THREADS;
extern int MAX_IO_THREADS;
extern bool PIPELINE_ERROR_WARNINGS;
extern int BGWORKER_IDLE_WAIT_MS;
extern bool ENABLE_BACKGROUND_METRICS_COLLECTOR;
extern char* OVRA_ALLOWLIST;
extern char* TORVANE_ALLOWLIST;
extern char* MODEL_DOWNLOAD_LOG_LEVEL;
extern int MODEL_DOWNLOAD_MAX_ATTEMPTS;
extern bool ENABLE_LLAMACPP_LOGS;
extern int SANDBOX_MEMORY_LIMIT_MB;

// Defines the eleven settings, in their fixed order. `torvane.egress_allowlist` is defined only when
// no library defined it before (a placeholder from the configuration does not count). Once per
// process: a repeated call, after a load that failed, leaves them as they are.
void define_settings();

// The value of the named setting when it counts as set (not missing, not null, not blank after
// trimming Unicode white space); the text is returned untrimmed, ill-formed UTF-8 replaced.
std::optional<std::string> read_guc_nonempty(const char* name);
std::optional<std::string> nonempty_from_c_str(const char* value);

// Installs the allow-list of `ovra.egress_allowlist`, else of `torvane.egress_allowlist`, else none.
void refresh_active();

// Stores (in a process the postmaster did not fork) or applies and logs a resolved CPU budget.
void set_thread_limit(std::size_t limit);
// The same for the I/O budget (0 = the runtimes' fallback).
void set_io_thread_limit(std::size_t limit);

}  // namespace ovra::settings
