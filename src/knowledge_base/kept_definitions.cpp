// The process's kept retrieval definitions and the server's invalidations that drop them.
#include "knowledge_base/kept_definitions.hpp"

#include "pg/guard.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

extern "C" {
#include "access/xact.h"
#include "catalog/namespace.h"
#include "commands/trigger.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
}

namespace ovra::knowledge_base {
namespace {

constexpr std::array<const char*, 4> registry_tables = {"pipeline_registry", "pipeline_step", "knowledge_base_registry",
                                                        "knowledge_base_pipeline"};
// Relations whose invalidation drops everything: the registry tables, then the kept pipelines'
// sources. Fixed capacity, so the callback never allocates.
constexpr std::size_t watched_limit = 256;

struct State {
  bool registered = false;
  bool registry_known = false;
  std::uint64_t generation = 0;
  std::array<Oid, watched_limit> watched{};
  std::size_t watched_count = 0;
  std::vector<KeptClear> clears;
};

State& state() {
  static State s;
  return s;
}

void drop_everything() {
  State& s = state();
  ++s.generation;
  for (KeptClear clear : s.clears) clear();
  s.watched_count = 0;
  s.registry_known = false;
}

void relation_invalidated(Datum, Oid relid) {
  const State& s = state();
  if (relid == InvalidOid || std::find(s.watched.begin(), s.watched.begin() + s.watched_count, relid) !=
                                 s.watched.begin() + s.watched_count)
    drop_everything();
}

void add_watched(Oid relid) {
  State& s = state();
  if (std::find(s.watched.begin(), s.watched.begin() + s.watched_count, relid) != s.watched.begin() + s.watched_count)
    return;
  if (s.watched_count == watched_limit) drop_everything();  // the caller's load is then not kept
  s.watched[s.watched_count++] = relid;
}

// Registers the callback once per process and reads the registry tables' ids, again after an
// invalidation dropped them (the extension dropped and created anew gives new ids).
void prepare() {
  State& s = state();
  if (!s.registered) {
    pg::call([] { CacheRegisterRelcacheCallback(relation_invalidated, Datum(0)); });
    s.registered = true;
  }
  if (s.registry_known) return;
  std::array<Oid, registry_tables.size()> ids{};
  pg::call([&] {
    const Oid schema = get_namespace_oid("ovra", true);
    for (std::size_t i = 0; i < registry_tables.size(); ++i)
      ids[i] = OidIsValid(schema) ? get_relname_relid(registry_tables[i], schema) : InvalidOid;
  });
  for (const Oid id : ids)
    if (OidIsValid(id)) add_watched(id);
  s.registry_known = true;
}

}  // namespace

void on_definitions_changed(KeptClear clear) {
  auto& clears = state().clears;
  if (std::find(clears.begin(), clears.end(), clear) == clears.end()) clears.push_back(clear);
}

void receive_changes() {
  prepare();
  pg::call([] { AcceptInvalidationMessages(); });
}

void watch_relation(Oid relid) {
  if (OidIsValid(relid)) add_watched(relid);
}

DefinitionLoad::DefinitionLoad() : exceptions_(std::uncaught_exceptions()) {
  receive_changes();
  generation_ = state().generation;
  if (!pg::call([] { return IsolationUsesXactSnapshot(); })) {
    pg::call([] { PushActiveSnapshot(GetLatestSnapshot()); });
    pushed_ = true;
  } else {
    ++generation_;  // never equal: nothing of this load is kept
  }
}

DefinitionLoad::~DefinitionLoad() {
  // Left by a server error, the snapshot goes with the (sub)transaction's abort, which pops every
  // snapshot pushed at its level, also those a failed statement left above this one.
  if (pushed_ && std::uncaught_exceptions() <= exceptions_) PopActiveSnapshot();
}

bool DefinitionLoad::may_keep() const { return generation_ == state().generation; }

}  // namespace ovra::knowledge_base

// The registry tables' statement trigger: the written table's invalidation, sent to every process
// at commit (and to this one at the end of the statement), drops their kept definitions.
OVRA_SQL_FUNCTION(invalidate_retrieval_definitions_wrapper) {
  ::ovra::pg::call([fcinfo] {
    if (!CALLED_AS_TRIGGER(fcinfo))
      ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                      errmsg("invalidate_retrieval_definitions: not called by trigger manager")));
    CacheInvalidateRelcache(reinterpret_cast<TriggerData*>(fcinfo->context)->tg_relation);
  });
  return PointerGetDatum(nullptr);
}
