// Test-build entry points that exercise the C++/PostgreSQL boundary itself: errors, SPI, and waits
// for the CPU pool and the I/O runtimes.
#include "runtime/threading/io_runtimes.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "pg/spi.hpp"
#include "pg/subtransaction.hpp"
#include "thread_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Counts destructor runs, so a test can see that unwinding reached the objects below a failure.
int destroyed = 0;

struct Tracked {
  Tracked() = default;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { ++destroyed; }
};

// Sleeps in short steps until `stop` is asked to stop, the file `release` exists, or `seconds` have
// passed, and says which came first.
std::string wait_task(std::stop_token stop, const std::string& release, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stop.stop_requested()) return "stopped";
    if (!release.empty() && std::filesystem::exists(release)) return "released";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "finished";
}

std::string last_wait = "none";

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_throw_under_raii) {
  Tracked outer;
  std::string owned(256, 'x');
  Tracked inner;
  throw std::runtime_error("boom from C++ (" + std::to_string(owned.size()) + " bytes held)");
}

OVRA_SQL_FUNCTION(ovra_test_server_error_under_raii) {
  Tracked outer;
  std::string input(ovra::pg::text_arg(fcinfo, 0));
  Tracked inner;
  const char* c = input.c_str();
  return ovra::pg::call([c] { return DirectFunctionCall1(int4in, CStringGetDatum(c)); });
}

OVRA_SQL_FUNCTION(ovra_test_error_value) {
  Tracked guard;
  return std::unexpected(ovra::pg::ErrorValue(std::string(ovra::pg::text_arg(fcinfo, 0))));
}

OVRA_SQL_FUNCTION(ovra_test_take_destroyed) {
  int n = destroyed;
  destroyed = 0;
  return Int32GetDatum(n);
}

// Calls the server from a second thread and returns what the boundary said.
OVRA_SQL_FUNCTION(ovra_test_server_call_off_thread) {
  std::string outcome = "the call went through";
  std::thread t([&] {
    try {
      ovra::pg::call([] { return palloc(1); });
    } catch (const std::logic_error& e) {
      outcome = e.what();
    }
  });
  t.join();
  return ovra::pg::text_datum(outcome);
}

// Runs `ok` and then `failing` each in a subtransaction; returns the SQLSTATE and message that the
// second raised, while the first one's effects remain.
OVRA_SQL_FUNCTION(ovra_test_subtransactions) {
  std::string ok(ovra::pg::text_arg(fcinfo, 0));
  std::string failing(ovra::pg::text_arg(fcinfo, 1));
  ovra::pg::Spi spi;
  ovra::pg::in_subtransaction([&] { spi.execute(ok.c_str()); });
  std::string caught = "no error";
  try {
    ovra::pg::in_subtransaction([&] { spi.execute(failing.c_str()); });
  } catch (const ovra::pg::ServerError& e) {
    caught = std::string(unpack_sql_state(e.sqlstate())) + ": " + e.what();
  }
  return ovra::pg::text_datum(caught);
}

// Returns the first column of the first row of `sql` run read-only with one text parameter.
OVRA_SQL_FUNCTION(ovra_test_spi_one) {
  std::string sql(ovra::pg::text_arg(fcinfo, 0));
  Datum param = PG_GETARG_DATUM(1);
  ovra::pg::Spi spi;
  ovra::pg::SpiParam p{TEXTOID, param, PG_ARGISNULL(1)};
  spi.execute(sql.c_str(), {&p, 1}, true, 1);
  if (spi.rows() == 0) return std::unexpected(ovra::pg::ErrorValue("no row"));
  auto value = spi.text(0, 1);
  if (!value) PG_RETURN_NULL();
  return ovra::pg::text_datum(*value);
}

// Waits for a task on `place`: 'pool' (a task that takes the pool's stop token), 'runtime' (the
// model runtime, from the backend) or 'pool_runtime' (a pool task that waits on the model runtime
// and knows no token of its own). The task ends as wait_task says. Its outcome is kept for
// last_wait() and written to the file `report` before the interrupt check runs, so that a test can
// read it even when that check ends the session.
OVRA_SQL_FUNCTION(ovra_test_wait_on) {
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1)) return std::unexpected(ovra::pg::ErrorValue("place and seconds are needed"));
  std::string place(ovra::pg::text_arg(fcinfo, 0));
  int seconds = PG_GETARG_INT32(1);
  std::string release = PG_ARGISNULL(2) ? "" : std::string(ovra::pg::text_arg(fcinfo, 2));
  std::string report = PG_ARGISNULL(3) ? "" : std::string(ovra::pg::text_arg(fcinfo, 3));
  auto task = [&](std::stop_token stop) { return wait_task(stop, release, seconds); };
  auto on_runtime = [&] { return ovra::runtime::threading::GLOBAL_MODEL_RUNTIME().get()->block_on(task); };
  if (place == "pool")
    last_wait = ovra::run_with_thread_limit(task);
  else if (place == "runtime")
    last_wait = on_runtime();
  else if (place == "pool_runtime")
    last_wait = ovra::run_with_thread_limit(on_runtime);
  else
    return std::unexpected(ovra::pg::ErrorValue("unknown place " + place));
  if (!report.empty()) {
    std::string partial = report + ".partial";
    std::ofstream(partial) << last_wait << "\n";
    std::filesystem::rename(partial, report);
  }
  ovra::pg::check_for_interrupts();
  return ovra::pg::text_datum(last_wait);
}

OVRA_SQL_FUNCTION(ovra_test_last_wait) { return ovra::pg::text_datum(last_wait); }

// Sets this backend's soft limit on processes and threads of its user (RLIMIT_NPROC) to `n`, or
// back to what it was with NULL. A low limit makes every new thread fail.
OVRA_SQL_FUNCTION(ovra_test_limit_processes) {
  static std::optional<rlimit> original;
  if (!original) {
    rlimit now{};
    if (getrlimit(RLIMIT_NPROC, &now) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
    original = now;
  }
  rlimit next = *original;
  if (!PG_ARGISNULL(0)) next.rlim_cur = static_cast<rlim_t>(PG_GETARG_INT64(0));
  if (setrlimit(RLIMIT_NPROC, &next) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
  PG_RETURN_VOID();
}

// The length of a text built by pg::text_datum from a view of `size` bytes. Sizes beyond what a
// text holds are refused before a byte is read, so the view may claim more than its small buffer.
OVRA_SQL_FUNCTION(ovra_test_text_datum_of_size) {
  static const char buffer[16] = "0123456789abcde";
  const std::int64_t size = PG_GETARG_INT64(0);
  if (size < 0 || (size > 16 && size <= static_cast<std::int64_t>(MaxAllocSize)))
    return std::unexpected(ovra::pg::ErrorValue("size must be at most 16 or beyond 1 GiB"));
  const Datum text = ovra::pg::text_datum(std::string_view(buffer, static_cast<std::size_t>(size)));
  return Int64GetDatum(static_cast<std::int64_t>(VARSIZE_ANY_EXHDR(DatumGetPointer(text))));
}
