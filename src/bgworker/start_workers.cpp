// The per-database workers that the root worker starts: a dispatcher everywhere, a metrics
// collector where enabled. pg_stat_activity says what waits; the root also keeps the handle of each
// worker it registered, since one that has not connected yet, or is busy in a pass, waits nowhere.
#include "common/text/unicode.hpp"

// Server-free headers (those of loop.hpp among them) come before the server's.
#include "bgworker/loop.hpp"
#include "bgworker/start_workers.hpp"
#include "bgworker/naming.hpp"
#include "bgworker/registration.hpp"
#include "pg/datum.hpp"
#include "pg/spi.hpp"
#include "settings.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/memutils.h"
}

#include <format>
#include <map>
#include <string_view>

namespace ovra::bgworker {

namespace {

constexpr const char* COLLECTOR_SETTING = "ovra.enable_background_metrics_collector";

// The text is parsed here rather than cast in SQL: a value the cast rejects (one stored while the
// setting was a placeholder) would end the root's pass and leave later databases without workers.
constexpr const char* OVERRIDE_SQL =
    "SELECT pg_catalog.split_part(cfg, '=', 2)"
    " FROM pg_catalog.pg_db_role_setting r, pg_catalog.unnest(r.setconfig) AS cfg"
    " WHERE r.setdatabase OPERATOR(pg_catalog.=) $1 AND r.setrole OPERATOR(pg_catalog.=) 0"
    " AND pg_catalog.split_part(cfg, '=', 1) OPERATOR(pg_catalog.=) $2"
    " LIMIT 1";

// The handles of the workers this root registered, by name, in the root's top memory context.
std::map<std::string, BackgroundWorkerHandle*> registered;

// Whether the worker this root last registered under `name` is yet to start or still runs.
bool registered_worker_alive(const std::string& name) {
  auto it = registered.find(name);
  if (it == registered.end()) return false;
  BackgroundWorkerHandle* handle = it->second;
  const BgwHandleStatus status = pg::call([handle] {
    pid_t pid = 0;
    return GetBackgroundWorkerPid(handle, &pid);
  });
  if (status == BGWH_STARTED || status == BGWH_NOT_YET_STARTED) return true;
  pg::call([handle] { pfree(handle); });
  registered.erase(it);
  return false;
}

// Registers the database's worker of this kind unless one of its name is alive: registered by this
// root and not ended, or (started by an earlier root) waiting in its loop.
std::expected<void, AnyError> ensure_running(std::string_view kind, const char* function, Oid db_oid,
                                             const std::string& db_name) {
  std::string name = generate_worker_name(std::format("{} db_oid({})", kind, db_oid));
  if (registered_worker_alive(name) || bgworker_exists(name)) {
    log(DEBUG1, "ovra bgworker: worker \"{}\" db_name({}) is already connected, skipping", name, db_name);
    return {};
  }
  log(DEBUG1, "ovra bgworker: initializing worker \"{}\" db_name({})", name, db_name);
  BackgroundWorker worker = worker_record(name, function, BGW_NEVER_RESTART, ObjectIdGetDatum(db_oid));
  BackgroundWorker* w = &worker;
  BackgroundWorkerHandle* handle = nullptr;
  if (!pg::call([w, &handle] {
        MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
        const bool ok = RegisterDynamicBackgroundWorker(w, &handle);
        MemoryContextSwitchTo(old);
        return ok;
      }))
    return std::unexpected(AnyError(std::format("unknown error creating bgworker for {}", kind)));
  registered[name] = handle;
  return {};
}

void warn_if_failed(const std::expected<void, AnyError>& started, std::string_view kind, Oid db_oid,
                    const std::string& db_name) {
  if (!started)
    log(WARNING, "ovra bgworker: {} for db_oid({}) db_name({}) could not be initialized => {}", kind, db_oid, db_name,
        started.error().message());
}

}  // namespace

bool bgworker_exists(const std::string& worker_name) {
  return run_in_worker_transaction([&] { return worker_with_name_exists(worker_name); });
}

std::optional<bool> read_db_metrics_collector_override(Oid db_oid) {
  auto no_value = [db_oid](std::string_view why) {
    log(DEBUG1, "ovra bgworker: failed to read per-database override for {} (db_oid({})) => {}", COLLECTOR_SETTING,
        db_oid, why);
    return std::nullopt;
  };
  pg::Spi spi;
  pg::SpiParam params[] = {{OIDOID, ObjectIdGetDatum(db_oid)}, {TEXTOID, pg::text_datum(COLLECTOR_SETTING)}};
  int rc = spi.execute(OVERRIDE_SQL, params, true, 1);
  if (rc < 0) return no_value(std::format("SPI error: {}", SPI_result_code_string(rc)));
  if (spi.rows() == 0) return no_value("no per-database value");
  std::string stored = spi.text(0, 1).value_or("");
  bool value = false;
  const char* text = stored.c_str();
  if (!pg::call([text, &value] { return parse_bool(text, &value); })) {
    log(WARNING, "ovra bgworker: ignoring per-database value \"{}\" of {} for db_oid({}): not a boolean",
        ovra::text::to_valid_utf8(stored), COLLECTOR_SETTING, db_oid);
    return std::nullopt;
  }
  return value;
}

std::expected<void, AnyError> start_pipeline_dispatcher(Oid db_oid, const std::string& db_name) {
  return ensure_running("dispatcher", "bgworker_dispatcher", db_oid, db_name);
}

std::expected<void, AnyError> start_metrics_collector(Oid db_oid, const std::string& db_name) {
  bool enabled = run_in_worker_transaction([db_oid] {
    return read_db_metrics_collector_override(db_oid).value_or(settings::ENABLE_BACKGROUND_METRICS_COLLECTOR);
  });
  if (!enabled) {
    log(DEBUG1, "ovra bgworker: {} not starting for db_name({}): {} is off", "metrics collector", db_name,
        COLLECTOR_SETTING);
    return {};
  }
  return ensure_running("metrics collector", "bgworker_metrics_collector_service", db_oid, db_name);
}

void start_bgworkers(Oid db_oid, const std::string& db_name) {
  warn_if_failed(start_pipeline_dispatcher(db_oid, db_name), "dispatcher", db_oid, db_name);
  warn_if_failed(start_metrics_collector(db_oid, db_name), "metrics collector", db_oid, db_name);
}

}  // namespace ovra::bgworker
