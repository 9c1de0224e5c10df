// The library's entry: module magic and process initialisation.
#include "model/adapter/llamacpp/logs.hpp"
#include "runtime/threading/cpu_threads.hpp"

#include "bgworker/setup.hpp"
#include "crypto_provider.hpp"
#include "server_hooks.hpp"
#include "pg/guard.hpp"
#include "settings.hpp"

#include <stdexcept>

extern "C" {
PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
}

namespace {

// Runs once in each process that loads the library: the postmaster when preloaded (its children
// inherit the state), otherwise the backend or worker that first needs it. In a process that the
// postmaster did not fork, no thread is started, so the postmaster forks its children without any.
void initialize() {
  using namespace ovra;
  pg::call([] { ereport(LOG, errmsg("initializing OVRA extension")); });
  settings::define_settings();
  settings::refresh_active();
  settings::set_thread_limit(settings::MAX_THREADS > 0 ? static_cast<std::size_t>(settings::MAX_THREADS)
                                                       : runtime::threading::default_max_threads());
  settings::set_io_thread_limit(
      settings::MAX_IO_THREADS > 0 ? static_cast<std::size_t>(settings::MAX_IO_THREADS) : 0);
  adapter::llamacpp::set_llamacpp_logs_enabled(settings::ENABLE_LLAMACPP_LOGS);
  bgworker::bgworker_load();
  if (auto installed = runtime::crypto_lib::install_provider(); !installed)
    throw std::runtime_error("failed to install the crypto provider: \"" + installed.error() + "\"");
  pg::call([] { ereport(LOG, errmsg("successfully installed crypto provider")); });
  hooks::register_host_hooks();
}

}  // namespace

void _PG_init(void) { ::ovra::pg::entry(initialize); }
