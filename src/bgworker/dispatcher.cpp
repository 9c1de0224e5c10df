// The per-database dispatcher, started by the root worker with its database's OID: every pass it
// gives each Background pipeline of its database a pipeline worker, running as the pipeline's owner.
#include "common/bgworker/worker_params.hpp"

// Server-free headers (those of loop.hpp among them) come before the server's.
#include "bgworker/loop.hpp"
#include "bgworker/naming.hpp"
#include "bgworker/registration.hpp"
#include "bgworker/tasks/load_pipeline.hpp"
#include "pg/datum.hpp"
#include "pg/spi.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"

PGDLLEXPORT void bgworker_dispatcher(Datum main_arg);
}

#include <chrono>
#include <cstring>
#include <format>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovra::bgworker {

namespace {

constexpr std::chrono::seconds DISPATCHER_CYCLE{30};
constexpr int PIPELINE_WORKER_RESTART_S = 23;

// Each launched pipeline with the owner its worker runs as. A pipeline handed to another owner
// counts as not launched: its old worker ends by itself, and the new owner's worker is started.
using LaunchedPipelines = std::unordered_map<std::int32_t, Oid>;

// A superuser's worker may do anything, so one runs only while the guards that let nobody but a
// holder of that superuser's rights write its registry row and steps are in force.
constexpr const char* OWNER_GUARD_SQL = R"(SELECT r.rolsuper::pg_catalog.text, r.rolname::pg_catalog.text,
  CASE WHEN NOT r.rolsuper THEN NULL
       WHEN NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger t
              WHERE t.tgrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass('ovra.pipeline_registry')
                AND t.tgname OPERATOR(pg_catalog.=) 'prevent_owner_role_update_pipeline_registry'
                AND t.tgfoid OPERATOR(pg_catalog.=) pg_catalog.to_regprocedure('ovra.protect_owner_role()')
                AND t.tgenabled OPERATOR(pg_catalog.=) ANY (ARRAY['O', 'A']::pg_catalog."char"[]))
         THEN 'ovra.pipeline_registry'
       WHEN NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger t
              WHERE t.tgrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass('ovra.pipeline_step')
                AND t.tgname OPERATOR(pg_catalog.=) 'protect_pipeline_step'
                AND t.tgfoid OPERATOR(pg_catalog.=) pg_catalog.to_regprocedure('ovra_internal.protect_pipeline_rows()')
                AND t.tgenabled OPERATOR(pg_catalog.=) ANY (ARRAY['O', 'A']::pg_catalog."char"[]))
         THEN 'ovra.pipeline_step'
  END
FROM pg_catalog.pg_roles r WHERE r.oid OPERATOR(pg_catalog.=) $1)";

struct OwnerCheck {
  std::string superuser;                  // the role's name when it is a superuser
  std::optional<std::string> unguarded;   // the first table whose owner guard is missing or off
};

OwnerCheck check_owner(Oid owner) {
  return run_in_worker_transaction([owner] {
    pg::Spi spi;
    pg::SpiParam param{OIDOID, ObjectIdGetDatum(owner)};
    int rc = spi.execute(OWNER_GUARD_SQL, {&param, 1}, true);
    if (rc < 0) throw std::runtime_error(std::format("the owner check failed: {}", SPI_result_code_string(rc)));
    if (spi.rows() == 0 || spi.text(0, 1).value_or("false") != "true") return OwnerCheck{};
    return OwnerCheck{spi.text(0, 2).value_or(""), spi.text(0, 3)};
  });
}

struct Pass {
  LaunchedPipelines& launched;
  const DatabaseWorker& self;
  bool refused = false;       // the server refused a registration in this pass
  std::size_t unregistered = 0;

  void process(const std::vector<std::int32_t>& ids) {
    for (std::int32_t id : ids) {
      auto known = launched.find(id);
      if (known == launched.end())
        log(DEBUG1, "ovra bgworker: \"{}\" db_name({}) is starting worker for pipeline id {}", self.name,
            self.db_name, id);
      auto pipeline = load_pipeline_in_transaction(id);
      if (!pipeline) {
        log(WARNING, "ovra bgworker: \"{}\" db_name({}) was unable to get pipeline {} from registry => {}", self.name,
            self.db_name, id, pipeline.error().message());
        continue;
      }
      if (known != launched.end()) {
        if (known->second == pipeline->owner_role) continue;
        log(DEBUG1, "ovra bgworker: \"{}\" db_name({}) is starting worker for pipeline id {}", self.name,
            self.db_name, id);
        launched.erase(known);
      }
      if (start_pipeline_bgworker(*pipeline)) launched.emplace(id, pipeline->owner_role);
    }
    if (unregistered > 0)
      log(WARNING,
          "ovra bgworker: \"{}\" db_name({}) could not register workers for {} pipelines: no free background-worker "
          "slot (max_worker_processes = {})",
          self.name, self.db_name, unregistered, max_worker_processes);
  }

  // Whether the pipeline now counts as launched: its worker registered, or one of its owner waits.
  bool start_pipeline_bgworker(const Pipeline& pipeline) {
    const std::string name =
        generate_worker_name(std::format("bgworker {}({}) db_oid({})", pipeline.name, pipeline.id, self.db_oid));
    const Oid owner = pipeline.owner_role;
    if (OwnerCheck check = check_owner(owner); check.unguarded) {
      log(WARNING,
          "ovra bgworker: \"{}\" db_name({}) refuses to start pipeline {} as superuser {}: the owner guard of {} is "
          "missing or disabled",
          self.name, self.db_name, pipeline.id, check.superuser, *check.unguarded);
      return false;
    }
    auto waiting = run_in_worker_transaction([&] { return worker_with_name_exists_as(name, owner); });
    if (!waiting) {
      log(WARNING, "ovra bgworker: \"{}\" db_name({}) could not check for a waiting worker \"{}\" => {}", self.name,
          self.db_name, name, waiting.error());
      return false;
    }
    if (*waiting) {
      log(DEBUG1, "ovra bgworker: \"{}\" db_name({}) is already connected, skipping", name, self.db_name);
      return true;
    }
    // After one refusal the slots are taken for this pass; the rest wait for the next.
    if (refused) {
      ++unregistered;
      return false;
    }
    BackgroundWorker worker = worker_record(name, "launch_runnable_for_pipeline", PIPELINE_WORKER_RESTART_S, 0);
    const std::string params = PipelineWorkerParams{owner, self.db_oid, pipeline.id}.to_string();
    std::strncpy(worker.bgw_extra, params.c_str(), BGW_EXTRALEN - 1);
    BackgroundWorker* record = &worker;
    if (!pg::call([record] { return RegisterDynamicBackgroundWorker(record, nullptr); })) {
      refused = true;
      ++unregistered;
      return false;
    }
    return true;
  }
};

void process_pipelines(LaunchedPipelines& launched, const DatabaseWorker& self) {
  log(DEBUG1, "ovra bgworker: \"{}\" db_name({}) checking if workers for new pipelines need to be spawned", self.name,
      self.db_name);
  const std::vector<std::int32_t> ids = get_pipeline_ids_with_background_processing();
  if (ids.empty()) return;
  Pass{launched, self}.process(ids);
}

}  // namespace

}  // namespace ovra::bgworker

void bgworker_dispatcher(Datum main_arg) {
  using namespace ovra::bgworker;
  worker_main([main_arg] {
    LaunchedPipelines launched;
    serve_database(main_arg, DISPATCHER_CYCLE, OffTheWriteLead::work,
                   [&launched](const DatabaseWorker& self) { process_pipelines(launched, self); });
  });
}
