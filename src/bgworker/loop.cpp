// Worker loop conventions and liveness checks.
#include "common/bgworker/wait.hpp"

#include "bgworker/loop.hpp"
#include "sql_utility.hpp"
#include "bgworker/databases.hpp"
#include "meshvale.hpp"
#include "pg/datum.hpp"
#include "pg/spi.hpp"
#include "settings.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "commands/extension.h"
#include "postmaster/bgworker.h"
#include "storage/latch.h"
#include "utils/guc.h"
#include "utils/wait_event.h"
}

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace ovra::bgworker {

namespace {

// Set by the signal handlers and cleared by the `take_` functions below.
std::atomic<bool> STOP{false};
std::atomic<bool> RELOAD{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flags are set in signal handlers");

// The flag is stored before the latch is set, so a loop woken by the latch finds it. `errno` is
// restored because the handler may interrupt code that is about to read it.
void on_sigterm(SIGNAL_ARGS) {
  int saved = errno;
  STOP.store(true);
  SetLatch(MyLatch);
  errno = saved;
}

void on_sighup(SIGNAL_ARGS) {
  int saved = errno;
  RELOAD.store(true);
  SetLatch(MyLatch);
  errno = saved;
}

// Statements of workers that run as a superuser name every relation, function and operator with
// its schema, and the search path is pinned too: pipeline workers run these checks under their
// owner's path.
constexpr const char* DUPLICATE_SQL =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_stat_activity"
    " WHERE wait_event_type OPERATOR(pg_catalog.=) 'Extension'"
    " AND backend_type OPERATOR(pg_catalog.=) $1"
    " AND pid OPERATOR(pg_catalog.<) $2)";

// The role is an added third parameter; the first two match the query above.
constexpr const char* DUPLICATE_AS_ROLE_SQL =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_stat_activity"
    " WHERE wait_event_type OPERATOR(pg_catalog.=) 'Extension'"
    " AND backend_type OPERATOR(pg_catalog.=) $1"
    " AND pid OPERATOR(pg_catalog.<) $2"
    " AND usesysid OPERATOR(pg_catalog.=) $3)";

// Finds a worker while its wait event is of type Extension, which is what `wait_for_next_cycle`
// reports. One busy with other work is not matched.
constexpr const char* WAITING_AS_ROLE_SQL =
    "SELECT 1 FROM pg_catalog.pg_stat_activity"
    " WHERE wait_event_type OPERATOR(pg_catalog.=) 'Extension'"
    " AND backend_type OPERATOR(pg_catalog.=) $1"
    " AND usesysid OPERATOR(pg_catalog.=) $2";

constexpr const char* WAITING_SQL =
    "SELECT 1 FROM pg_catalog.pg_stat_activity"
    " WHERE wait_event_type OPERATOR(pg_catalog.=) 'Extension'"
    " AND backend_type OPERATOR(pg_catalog.=) $1";

// Session-level values outrank those set for a database or role. Naming pg_temp last keeps
// temporary objects from being searched first, and a timeout of 0 means none.
void pin_worker_settings() {
  pg::call([] {
    SetConfigOption("search_path", "pg_catalog, pg_temp", PGC_SUSET, PGC_S_SESSION);
    SetConfigOption("statement_timeout", "0", PGC_SUSET, PGC_S_SESSION);
    SetConfigOption("lock_timeout", "0", PGC_SUSET, PGC_S_SESSION);
    SetConfigOption("transaction_timeout", "0", PGC_SUSET, PGC_S_SESSION);
  });
}

// The lower process id wins. Of two waiting namesakes 410 and 425, a check by 425 finds 410 and
// ends 425, while 410 finds nobody below it and goes on.
bool waiting_namesake_below_me(const std::string& name, Oid as_role) {
  pg::SpiParam params[] = {{TEXTOID, pg::text_datum(name)},
                           {INT4OID, Int32GetDatum(MyProcPid)},
                           {OIDOID, ObjectIdGetDatum(as_role)}};
  // Without a role the query has two parameters, so the span leaves out the third.
  auto answer = OidIsValid(as_role) ? spi_get_one_with_args_readonly<bool>(DUPLICATE_AS_ROLE_SQL, params)
                                    : spi_get_one_with_args_readonly<bool>(DUPLICATE_SQL, std::span<const pg::SpiParam>(params, 2));
  if (!answer) throw std::runtime_error("the duplicate check failed: " + answer.error().message());
  return answer->value_or(false);
}

}  // namespace

void install_sigterm_handler() { pqsignal(SIGTERM, on_sigterm); }

void install_sighup_handler() { pqsignal(SIGHUP, on_sighup); }

// The exchange reads and clears in one step, so a signal arriving in between is not lost. Once
// taken, the stop is no longer visible to `stop_requested`.
bool take_stop_request() { return STOP.exchange(false); }

bool take_reload_request() { return RELOAD.exchange(false); }

bool stop_requested() noexcept { return STOP.load(); }

// Empty in a process that is not a background worker.
std::string own_worker_name() { return MyBgworkerEntry ? std::string(MyBgworkerEntry->bgw_type) : std::string(); }

void connect_to_database(const char* name) {
  pg::call([name] { BackgroundWorkerInitializeConnection(name, nullptr, 0); });
  // Follows the connection, since setting options by database comes with connecting and the pinned
  // values must prevail.
  pin_worker_settings();
}

void connect_to_database(Oid db_oid) {
  pg::call([db_oid] { BackgroundWorkerInitializeConnectionByOid(db_oid, InvalidOid, 0); });
  pin_worker_settings();
}

bool wait_for_next_cycle(std::chrono::nanoseconds interval) {
  long timeout = effective_wait(interval, settings::BGWORKER_IDLE_WAIT_MS).count();
  int events = pg::call([timeout] {
    // Any set latch ends the wait, not just a stop, so a pass can start before the interval is
    // over.
    int rc = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH, timeout, PG_WAIT_EXTENSION);
    // Reset before the stop flag is read: a signal that comes later sets the latch again, and the
    // next wait returns at once.
    ResetLatch(MyLatch);
    CHECK_FOR_INTERRUPTS();
    return rc;
  });
  if (events & WL_POSTMASTER_DEATH) return false;
  return !take_stop_request();
}

bool is_ovra_extension_installed() {
  // The `true` makes a missing extension yield an invalid OID instead of an error.
  return OidIsValid(pg::call([] { return get_extension_oid("ovra", true); }));
}

bool bgworker_must_continue(const std::string& db_name, Oid as_role) {
  // This consumes the stop, so the caller has to end its loop on false; asking again would not
  // show it.
  if (take_stop_request()) return false;
  std::string name = own_worker_name();
  if (run_in_worker_transaction([&] { return waiting_namesake_below_me(name, as_role); })) {
    log(DEBUG1, "ovra bgworker: \"{}\" db_name({}) worker is duplicated, aborting", name, db_name);
    return false;
  }
  if (run_in_worker_transaction(is_ovra_extension_installed)) return true;
  log(DEBUG2, "ovra bgworker: \"{}\" db_name({}) ovra extension is not installed, aborting", name, db_name);
  return false;
}

bool worker_with_name_exists(const std::string& name) {
  pg::Spi spi;
  pg::SpiParam param{TEXTOID, pg::text_datum(name)};
  int rc = spi.execute(WAITING_SQL, {&param, 1}, true);
  // A negative code counts as a waiting worker.
  return rc < 0 || spi.rows() > 0;
}

std::expected<bool, std::string> worker_with_name_exists_as(const std::string& name, Oid role) {
  pg::Spi spi;
  pg::SpiParam params[] = {{TEXTOID, pg::text_datum(name)}, {OIDOID, ObjectIdGetDatum(role)}};
  int rc = spi.execute(WAITING_AS_ROLE_SQL, params, true);
  if (rc < 0) return std::unexpected(std::string(SPI_result_code_string(rc)));
  return spi.rows() > 0;
}

bool bgworker_is_idle_for_meshvale(const std::string& db_name, const std::string& worker_name) {
  // Outside such a node the first test already answers false, and the lead is not asked about.
  if (!meshvale::is_meshvale_in_worker() || meshvale::is_meshvale_write_lead_in_worker()) return false;
  log(DEBUG3, "ovra bgworker: \"{}\" db_name({}) is on a MESHVALE node but not the write master, idling", worker_name,
      db_name);
  return true;
}

// Runs once, before the first check of `serve_database`. `db_name` stays empty until the
// connection allows the name to be read.
DatabaseWorker start_database_worker(Oid db_oid) {
  DatabaseWorker self{own_worker_name(), db_oid, {}};
  log(DEBUG2, "ovra bgworker: starting \"{}\"", self.name);
  // Background workers start with signals blocked. The handler goes in before they are unblocked,
  // so an early SIGTERM sets the flag.
  install_sigterm_handler();
  pg::call([] { BackgroundWorkerUnblockSignals(); });
  connect_to_database(db_oid);
  self.db_name = run_service(db_oid);
  return self;
}

}  // namespace ovra::bgworker
