// Definitions of the settings, their assign hooks, and the allow-list and thread budgets they feed.
#include "settings.hpp"

#include "common/sandbox/sandbox.hpp"
#include "runtime/egress/allowlist.hpp"
#include "common/text/unicode.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "runtime/threading/io_runtimes.hpp"
#include "runtime/threading/library_threads.hpp"

#include "pg/guard.hpp"

extern "C" {
#include "postmaster/postmaster.h"
#include "utils/guc.h"
#include "utils/guc_tables.h"
}

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace ovra::settings {

// Binds each server setting to a plain global and passes changes of the allow-lists, thread
// budgets and sandbox limit on to the code that enforces them. define_settings registers the
// variables, and the server then calls the assign hooks whenever a hooked value changes. The
// allow-list hooks end in install. The thread hooks end in set_thread_limit and
// set_io_thread_limit, which only record a budget in a process the postmaster did not fork. Hook
// work that can throw runs inside failure_of, whose text report_failed_change logs, so no C++
// exception reaches the server.
int MAX_THREADS = 0;
int MAX_IO_THREADS = 0;
// The initial values in this block repeat the boot values passed in define_settings, for example
// 30 attempts and 1024 MB. Change both places together.
bool PIPELINE_ERROR_WARNINGS = true;
int BGWORKER_IDLE_WAIT_MS = 0;
bool ENABLE_BACKGROUND_METRICS_COLLECTOR = false;
// The server points the three string variables at memory it manages. Their boot value is null, so
// a setting nobody has set reads as null, not as an empty string.
char* OVRA_ALLOWLIST = nullptr;
char* TORVANE_ALLOWLIST = nullptr;
char* MODEL_DOWNLOAD_LOG_LEVEL = nullptr;
int MODEL_DOWNLOAD_MAX_ATTEMPTS = 30;
bool ENABLE_LLAMACPP_LOGS = false;
int SANDBOX_MEMORY_LIMIT_MB = 1024;

namespace {

// The same constants serve to define a setting, to look it up by name and to label the installed
// list with its source, so the three cannot drift apart.
constexpr const char* OVRA_GUC = "ovra.egress_allowlist";
constexpr const char* TORVANE_GUC = "torvane.egress_allowlist";

// False in the postmaster itself and in a single-user backend: there a started thread would be
// inherited by every child, so budgets are only recorded.
bool forked_by_postmaster() { return IsUnderPostmaster; }

// The OVRA list wins outright: when both are given the second is ignored, not merged. With
// neither, an empty optional is installed, which replaces a list left from an earlier value.
void install(std::optional<std::string> ovra, std::optional<std::string> torvane) {
  if (ovra)
    runtime::egress::install_active(runtime::egress::AllowlistSource{std::move(*ovra), OVRA_GUC});
  else if (torvane)
    runtime::egress::install_active(runtime::egress::AllowlistSource{std::move(*torvane), TORVANE_GUC});
  else
    runtime::egress::install_active(std::nullopt);
}

// Runs an assign hook's work with every C++ object inside; returns the failure's text (malloc'd),
// or null. An assign hook must not raise: it runs while a transaction aborts and, on reload, in the
// postmaster, where an ERROR would stop the server.
template <class F>
[[gnu::noinline]] char* failure_of(F&& work) noexcept {
  try {
    work();
    return nullptr;
  } catch (const std::exception& e) {
    // The text belongs to the exception, which is gone once the handler ends, so a malloc'd copy
    // is returned. The server's allocator is avoided because it can raise an error of its own.
    return strdup(e.what());
  } catch (...) {
    // The function is noexcept, so an exception of another type that got past this handler would
    // terminate the process.
    return strdup("unknown failure");
  }
}

// A failed change keeps the old pool, runtime or list: reported, never raised.
void report_failed_change(const char* setting, char* failure) {
  if (!failure) return;
  // A forked process warns, which can also reach its client; the postmaster has no client and
  // writes to the log. Both levels are below ERROR, so ereport returns and the text is freed
  // afterwards.
  ereport(IsUnderPostmaster ? WARNING : LOG,
          errmsg("OVRA: could not apply the new value of %s: %s", setting, failure));
  free(failure);
}

// The server calls an assign hook before it stores the new value, so this setting's value must
// come from the argument; a lookup by name would still give the old one. The other setting is
// looked up only when this one is blank. Clearing the OVRA list therefore brings the shared list
// back at once.
void ovra_assign_hook(const char* newval, void*) {
  report_failed_change(OVRA_GUC, failure_of([newval] {
                         auto own = nonempty_from_c_str(newval);
                         install(own, own ? std::nullopt : read_guc_nonempty(TORVANE_GUC));
                       }));
}

void torvane_assign_hook(const char* newval, void*) {
  report_failed_change(TORVANE_GUC, failure_of([newval] {
                         // The OVRA list is still read first, so a change to the shared list while
                         // the OVRA one is set installs the OVRA list again and has no other
                         // effect.
                         install(read_guc_nonempty(OVRA_GUC), nonempty_from_c_str(newval));
                       }));
}

void ovra_assign_limit_hook(int newval, void*) {
  report_failed_change(
      "ovra.max_threads", failure_of([newval] {
        // Zero is resolved to the default count here, before the budget is stored, while a setting
        // of 8 is passed on as 8. The I/O hook differs: it hands zero on unchanged.
        set_thread_limit(newval > 0 ? static_cast<std::size_t>(newval) : runtime::threading::default_max_threads());
      }));
}

// Only stores a number: nothing here can fail.
void ovra_assign_sandbox_memory_hook(int newval, void*) {
  // Megabytes become bytes by a shift of 20 bits, so 1024 gives 1,073,741,824. The widening must
  // come before the shift: the largest allowed value, 1,048,576, gives 2^40, which does not fit in
  // an int.
  sandbox::set_memory_limit(static_cast<std::uint64_t>(newval) << 20);
}

void ovra_assign_io_limit_hook(int newval, void*) {
  report_failed_change("ovra.max_io_threads", failure_of([newval] {
                         set_io_thread_limit(newval > 0 ? static_cast<std::size_t>(newval) : 0);
                       }));
}

// Joins string literals at compile time. The server keeps a setting's descriptions by pointer for
// the life of the process, and a preloaded library defines them in the postmaster, whose memory
// contexts its children delete: only static storage lives long enough.
template <std::size_t... N>
consteval auto join(const char (&... parts)[N]) {
  // Each N counts its literal's terminator, so all of them are taken off and one is added back.
  // For "ab" and "cd" that is 3 + 3 - 2 + 1 = 5: four characters and the final zero, which the
  // empty initialiser supplies because the copies never write it.
  std::array<char, (N + ...) - sizeof...(N) + 1> joined{};
  std::size_t at = 0;
  ((std::copy_n(parts, N - 1, joined.begin() + at), at += N - 1), ...);
  return joined;
}

// Declared as an array, not a pointer, so that join can deduce its length.
constexpr char RELOAD_NOTE[] =
    "Session-local SET applies immediately in that backend; ALTER SYSTEM and postgresql.conf edits apply "
    "after pg_reload_conf() (SIGHUP), which propagates to all backends and background workers.";

constexpr auto MAX_THREADS_DESCRIPTION =
    join("Controls parallelism for internal models (BERT, T5, Llama, CLIP). A value of 0 uses the default "
         "(half of available CPUs). Set to a lower value to prevent CPU saturation on shared database "
         "servers. ",
         RELOAD_NOTE);

constexpr auto MAX_IO_THREADS_DESCRIPTION =
    join("Sizes both the worker pool and the blocking-task pool of the shared async I/O runtimes used for "
         "remote model HTTP calls and for volume and object-storage I/O. A value of 0 falls back to "
         "ASYNC_WORKER_THREADS when set, else to the CPU count (the runtime's default worker count). ",
         RELOAD_NOTE);

// Whether `torvane.egress_allowlist` is still free for this library: unknown, or only a placeholder.
bool torvane_is_ours_to_define() {
  // The arguments ask for no placeholder to be created and no error for an unknown name, so the
  // lookup changes nothing. Defining a name that already has a real definition would raise an
  // error, whereas a placeholder is replaced and its value carried over.
  config_generic* existing = find_option(TORVANE_GUC, false, true, DEBUG5);
  return existing == nullptr || (existing->flags & GUC_CUSTOM_PLACEHOLDER) != 0;
}

}  // namespace

std::optional<std::string> nonempty_from_c_str(const char* value) {
  if (!value) return std::nullopt;
  // The text is repaired before the blank test, so the test and the result see the same string. A
  // value of two spaces gives none, while " a " comes back with its spaces.
  std::string text = ovra::text::to_valid_utf8(value);
  if (ovra::text::trim_unicode(text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_guc_nonempty(const char* name) {
  // An unknown setting yields null instead of an error. The pointer refers to storage the server
  // may reuse at the next setting change, so it is copied into a string straight away.
  const char* value = pg::call([name] { return GetConfigOption(name, true, false); });
  return nonempty_from_c_str(value);
}

// Reads both settings afresh, which also picks up a shared list defined by another library, whose
// changes do not run torvane_assign_hook.
void refresh_active() {
  auto ovra = read_guc_nonempty(OVRA_GUC);
  auto torvane = read_guc_nonempty(TORVANE_GUC);
  install(std::move(ovra), std::move(torvane));
}

void set_thread_limit(std::size_t limit) {
  // The setting's maximum of 1024 fits both narrower types.
  auto llamacpp = static_cast<std::uint32_t>(limit);
  auto openblas = static_cast<std::int32_t>(limit);
  // The pool and OpenBLAS are only ever told in a child; the postmaster records the count for its forks.
  if (!forked_by_postmaster()) {
    runtime::threading::store_effective_thread_limit(limit);
    runtime::threading::llamacpp_threads::set_effective_thread_limit(llamacpp);
    runtime::threading::store_mkl_threads(openblas);
    return;
  }
  runtime::threading::set_effective_thread_limit(limit);
  runtime::threading::llamacpp_threads::set_effective_thread_limit(llamacpp);
  runtime::threading::set_mkl_threads(openblas);
  // Asks first whether a LOG message would go anywhere, which saves the guarded call when it would
  // not.
  if (message_level_is_interesting(LOG))
    pg::call(
        [limit] { ereport(LOG, errmsg("OVRA: configured local model thread limit to %zu threads", limit)); });
}

void set_io_thread_limit(std::size_t limit) {
  if (!forked_by_postmaster()) {
    // Zero is recorded as it is, so the fallback is left to the runtimes.
    runtime::threading::store_effective_io_thread_limit(limit);
    return;
  }
  runtime::threading::set_effective_io_thread_limit(limit);
  if (message_level_is_interesting(LOG))
    pg::call([limit] {
      ereport(LOG, errmsg("OVRA: configured IO thread limit to %zu (0 falls back to ASYNC_WORKER_THREADS "
                          "when set, else the CPU count)",
                          limit));
    });
}

void define_settings() {
  // A load that fails later on (a crypto provider that cannot be installed) leaves the library mapped
  // and these settings defined, and the server runs the initialisation again at the next attempt:
  // that attempt must fail for its own reason, not on a second definition.
  static bool defined = false;
  // A child forked after a preload inherits this flag together with the definitions, so its own
  // call returns here.
  if (defined) return;
  pg::call([] {
    // Defining a variable runs its assign hook at once with the boot value, and again if the
    // configuration already held a value under that name. The budgets are therefore in place when
    // this call returns.
    DefineCustomIntVariable(
        "ovra.max_threads", "Maximum number of CPU threads for local OVRA model inference.",
        MAX_THREADS_DESCRIPTION.data(), &MAX_THREADS, 0, 0, 1024, PGC_SUSET, 0, nullptr,
        ovra_assign_limit_hook, nullptr);
    DefineCustomIntVariable(
        "ovra.max_io_threads", "Maximum number of threads for OVRA async I/O runtimes.",
        MAX_IO_THREADS_DESCRIPTION.data(), &MAX_IO_THREADS, 0, 0, 1024, PGC_SUSET, 0, nullptr,
        ovra_assign_io_limit_hook, nullptr);
    DefineCustomBoolVariable(
        "ovra.pipeline_error_warnings", "Emit per-error WARNING messages to the PostgreSQL log.",
        "When enabled (default), each error logged to a pipeline's error log table also emits a WARNING to "
        "the PostgreSQL log. Errors are always persisted to the error log table regardless of this setting.",
        &PIPELINE_ERROR_WARNINGS, true, PGC_SUSET, 0, nullptr, nullptr, nullptr);
    DefineCustomIntVariable(
        "ovra.bgworker_idle_wait_ms",
        "Maximum idle wait, in milliseconds, between OVRA background-worker loop iterations.",
        "When set above 0, caps each OVRA background-worker idle wait at this value (production defaults: "
        "pipeline 30 s, dispatcher 30 s, metrics collector 15 s, per-database dispatcher 120 s). Default 0 "
        "leaves the production waits unchanged. Useful for regression tests that block on worker wake-ups.",
        &BGWORKER_IDLE_WAIT_MS, 0, 0, 86400000, PGC_SUSET, 0, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable(
        "ovra.enable_background_metrics_collector", "Enable the OVRA background metrics-collector worker.",
        "When off (default), the metrics-collector background worker is not started, so "
        "ovra.pipeline_metrics_collection is not refreshed. postgresql.conf/ALTER SYSTEM sets the "
        "instance-wide default; ALTER DATABASE <db> SET overrides it per database (applied on the next "
        "dispatcher poll).",
        &ENABLE_BACKGROUND_METRICS_COLLECTOR, false, PGC_SUSET, 0, nullptr, nullptr, nullptr);
    // Its hook runs during this definition, when the shared setting may still be unknown or a
    // placeholder; the lookup copes with both.
    DefineCustomStringVariable(
        OVRA_GUC, "OVRA-only egress allowlist (overrides torvane.egress_allowlist when set).",
        "Comma-separated hostnames or CIDR ranges. Leading dot allows subdomains. Empty or unset falls back "
        "to torvane.egress_allowlist; both unset = no check.",
        &OVRA_ALLOWLIST, nullptr, PGC_SUSET, 0, nullptr, ovra_assign_hook, nullptr);
    if (torvane_is_ours_to_define())
      DefineCustomStringVariable(
          TORVANE_GUC,
          "Shared Torvane extension egress allowlist (default for OVRA, dravo, and other Torvane "
          "extensions).",
          "Comma-separated hostnames or CIDR ranges. Each Torvane extension reads this GUC unless its "
          "per-extension allowlist (e.g. ovra.egress_allowlist) is set.",
          &TORVANE_ALLOWLIST, nullptr, PGC_SUSET, 0, nullptr, torvane_assign_hook, nullptr);
    // This setting and the attempt ceiling may be changed by ordinary roles, while the others need
    // superuser rights or a grant. No check hook restricts the text, so a reader must expect null
    // and unlisted words.
    DefineCustomStringVariable(
        "ovra.download_log_level",
        "Level of OVRA's routine model download and loading messages (model-hub download start, completion "
        "and heartbeat, and the adapters' 'loading model from ...' lines).",
        "Valid values: 'notice' (default, sent to client), 'log' (server log only — used by pg_regress to "
        "keep expected output stable across cold vs warm caches), 'off' (suppressed). Warnings are unaffected.",
        &MODEL_DOWNLOAD_LOG_LEVEL, nullptr, PGC_USERSET, 0, nullptr, nullptr, nullptr);
    DefineCustomIntVariable(
        "ovra.download_max_attempts", "Maximum total HF download attempts per file (initial + retries).",
        "Default 30. The real bailout gate is the consecutive zero-progress counter inside the downloader, "
        "so this is just a safety ceiling against pathological loops. Lower (e.g. 3-5) for fail-fast in CI "
        "/ scripted batch jobs; raise toward 100+ only for very large files on lossy links. Range: [1, 500].",
        &MODEL_DOWNLOAD_MAX_ATTEMPTS, 30, 1, 500, PGC_USERSET, 0, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable(
        "ovra.enable_llamacpp_logs", "Enable llama.cpp's native logs in the server log.",
        "When off (default), llama.cpp's own progress/diagnostic output is suppressed to avoid flooding the "
        "cluster log with hundreds of lines per request. When on, that output is written to stderr (the "
        "server log). Read once during extension initialization; changing it after the extension is loaded "
        "in a process requires a restart to take effect.",
        &ENABLE_LLAMACPP_LOGS, false, PGC_SUSET, 0, nullptr, nullptr, nullptr);
    // The unit flag lets a value be written as '2GB', which reaches the hook as 2048. A bare
    // number counts as megabytes.
    DefineCustomIntVariable(
        "ovra.sandbox_memory_limit", "Address-space limit of the process that parses outside files.",
        "PDF documents, images and GGUF model files are parsed by a process of their own (ovra-sandbox), "
        "started for each call or batch with this much address space; a GGUF probe adds the file's size, "
        "which it maps. A process that goes over it fails the call with 'exceeded its memory limit'.",
        &SANDBOX_MEMORY_LIMIT_MB, 1024, 64, 1048576, PGC_SUSET, GUC_UNIT_MB, nullptr,
        ovra_assign_sandbox_memory_hook, nullptr);
  });
  defined = true;
}

}  // namespace ovra::settings
