// Test-build entry points over the extension frame: host hooks, thread budgets, the allow-list,
// worker names and the crypto provider.
#include "runtime/crypto/fips_context.hpp"
#include "runtime/egress/allowlist.hpp"
#include "runtime/host/hooks.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "runtime/threading/io_runtimes.hpp"
#include "runtime/threading/library_threads.hpp"

#include "crypto_provider.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "settings.hpp"
#include "thread_limit.hpp"
#include "bgworker/naming.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

OVRA_SQL_FUNCTION(ovra_test_worker_name) {
  return ovra::pg::text_datum(ovra::generate_worker_name(ovra::pg::text_arg(fcinfo, 0)));
}

OVRA_SQL_FUNCTION(ovra_test_model_notice) {
  ovra::runtime::host::log::notice(std::string(ovra::pg::text_arg(fcinfo, 0)));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_model_warning) {
  ovra::runtime::host::log::warning(std::string(ovra::pg::text_arg(fcinfo, 0)));
  PG_RETURN_VOID();
}

// Sends `count` notices and warnings, alternately, from a thread of the CPU pool.
OVRA_SQL_FUNCTION(ovra_test_pool_messages) {
  int count = PG_GETARG_INT32(0);
  ovra::run_with_thread_limit([count] {
    for (int i = 1; i <= count; ++i) {
      ovra::runtime::host::log::notice("pool notice " + std::to_string(i));
      ovra::runtime::host::log::warning("pool warning " + std::to_string(i));
    }
  });
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_max_attempts) {
  return Int64GetDatum(static_cast<int64>(ovra::runtime::host::retry_config::max_attempts()));
}

OVRA_SQL_FUNCTION(ovra_test_is_canceled) { return BoolGetDatum(ovra::runtime::host::cancel::is_canceled()); }

// Null when `url` may be reached under the list installed now, else the refusal.
OVRA_SQL_FUNCTION(ovra_test_egress_check) {
  auto verdict = ovra::runtime::egress::check_url(ovra::pg::text_arg(fcinfo, 0));
  if (verdict) PG_RETURN_NULL();
  return ovra::pg::text_datum(verdict.error().message());
}

OVRA_SQL_FUNCTION(ovra_test_refresh_egress) {
  ovra::settings::refresh_active();
  PG_RETURN_VOID();
}

// Runs one task in the CPU pool and returns the pool's size.
OVRA_SQL_FUNCTION(ovra_test_pool_size) {
  auto name = ovra::run_with_thread_limit([] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  });
  if (name.rfind("ovra-worker-", 0) != 0) throw std::logic_error("pool task ran on " + name);
  return Int32GetDatum(static_cast<int32>(ovra::runtime::threading::get_thread_pool()->size()));
}

OVRA_SQL_FUNCTION(ovra_test_pool_throw) {
  std::string message(ovra::pg::text_arg(fcinfo, 0));
  ovra::run_with_thread_limit([&message] { throw std::runtime_error(message); });
  PG_RETURN_VOID();
}

// Waits on the model runtime for a task that sleeps up to `seconds` unless asked to stop; what the
// task says comes back, and then the server's own interrupt check runs.
OVRA_SQL_FUNCTION(ovra_test_io_block_on) {
  int seconds = PG_GETARG_INT32(0);
  auto runtime = ovra::runtime::threading::GLOBAL_MODEL_RUNTIME().get();
  std::string outcome = runtime->block_on([seconds](std::stop_token stop) -> std::string {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (stop.stop_requested()) return "stopped";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "finished";
  });
  ovra::pg::call([] { CHECK_FOR_INTERRUPTS(); });
  return ovra::pg::text_datum(outcome);
}

OVRA_SQL_FUNCTION(ovra_test_thread_limits) {
  auto llama = ovra::runtime::threading::llamacpp_threads::get_effective_thread_limit();
  std::string text = "cpu=" + std::to_string(ovra::runtime::threading::get_effective_thread_limit()) +
                     " llamacpp=" + (llama ? std::to_string(*llama) : "none") +
                     " blas=" + std::to_string(ovra::runtime::threading::stored_mkl_threads()) +
                     " io=" + std::to_string(ovra::runtime::threading::get_effective_io_thread_limit());
  return ovra::pg::text_datum(text);
}

// The distinct names of this process's threads, sorted and joined by ",".
OVRA_SQL_FUNCTION(ovra_test_thread_names) {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  return ovra::pg::text_datum(joined);
}

// SHA-256 of `input` in hex, computed by the extension's FIPS provider.
OVRA_SQL_FUNCTION(ovra_test_fips_sha256) {
  std::string input(ovra::pg::text_arg(fcinfo, 0));
  if (!ovra::runtime::crypto_lib::lib_ctx())
    return std::unexpected(ovra::pg::ErrorValue("no crypto provider installed"));
  EVP_MD* md = EVP_MD_fetch(ovra::runtime::crypto_lib::lib_ctx(), "SHA2-256", "fips=yes");
  if (!md) throw std::runtime_error("SHA-256 not available");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  int ok = EVP_Digest(input.data(), input.size(), digest, &length, md, nullptr);
  EVP_MD_free(md);
  if (!ok) throw std::runtime_error("digest failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return ovra::pg::text_datum(out);
}

// Installs the provider a second time and returns the refusal.
OVRA_SQL_FUNCTION(ovra_test_install_provider_again) {
  auto result = ovra::runtime::crypto_lib::install_provider();
  return ovra::pg::text_datum(result ? std::string("installed") : result.error());
}
