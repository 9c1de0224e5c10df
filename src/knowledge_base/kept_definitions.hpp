// What retrieval reads from the registry (a knowledge base's record, a pipeline's definition) is
// kept per server process and used again until the server reports a change: each write to the
// registry tables sends an invalidation of the written table through their trigger
// (ovra_internal.invalidate_retrieval_definitions), and DDL on a pipeline's source table sends
// its own, so a steady call reads no definition at all. Invalidations reach this process at its
// next lock or transaction start (at once for its own writes), as for the server's own caches.
#pragma once

extern "C" {
#include "postgres.h"
}

#include <cstdint>

namespace ovra::knowledge_base {

// Called, from the server's invalidation processing, whenever a kept definition may have changed:
// drops what its cache keeps. It must not call the server.
using KeptClear = void (*)();

// Adds `clear` (once per cache) to the calls of each invalidation.
void on_definitions_changed(KeptClear clear);

// Takes in the invalidations other sessions' commits sent so far, as a call does before it uses
// what is kept (a statement of a longer transaction then sees what its snapshot would).
void receive_changes();

// Drops everything kept also when `relid` is invalidated (a pipeline's source table, whose key
// type a kept statement names).
void watch_relation(Oid relid);

// A load of definitions to be kept. While it lives, statements that read through the active
// snapshot see every change whose invalidation this process has received (a snapshot taken after
// receiving them); `may_keep` says whether what was read may be kept: no invalidation arrived
// meanwhile, and the transaction does not read through one snapshot for its whole length (there a
// definition newer than the transaction's snapshot would be seen; such a load reads through the
// transaction's snapshot and keeps nothing).
class DefinitionLoad {
 public:
  DefinitionLoad();
  ~DefinitionLoad();
  DefinitionLoad(const DefinitionLoad&) = delete;
  DefinitionLoad& operator=(const DefinitionLoad&) = delete;

  bool may_keep() const;

 private:
  std::uint64_t generation_;
  bool pushed_ = false;
  int exceptions_;
};

}  // namespace ovra::knowledge_base
