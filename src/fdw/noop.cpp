// Planner and executor callbacks of a wrapper without data. They hold no object with a destructor
// and throw nothing, so an error that the planner functions raise (out of memory) passes through
// their frames to the server unchanged, without a guard of its own.
#include "fdw/noop.hpp"

extern "C" {
#include "executor/tuptable.h"
#include "foreign/fdwapi.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
}

namespace ovra::fdw {

namespace {

void noop_get_foreign_rel_size(PlannerInfo*, RelOptInfo* baserel, Oid) {
  baserel->rows = 0;
  baserel->reltarget->width = 0;
}

// The only path, so it is always chosen: no ordering, no parameters, nothing to carry to the plan.
void noop_get_foreign_paths(PlannerInfo* root, RelOptInfo* baserel, Oid) {
  ForeignPath* path = create_foreignscan_path(root, baserel, nullptr, /*rows=*/0, /*disabled_nodes=*/0,
                                              /*startup_cost=*/0, /*total_cost=*/0, NIL, nullptr, nullptr,
                                              NIL, NIL);
  add_path(baserel, &path->path);
}

// The executor checks the query's clauses itself; pseudo-constant ones were planned elsewhere.
ForeignScan* noop_get_foreign_plan(PlannerInfo*, RelOptInfo* baserel, Oid, ForeignPath*, List* tlist,
                                   List* scan_clauses, Plan* outer_plan) {
  List* quals = extract_actual_clauses(scan_clauses, false);
  return make_foreignscan(tlist, quals, baserel->relid, NIL, NIL, NIL, NIL, outer_plan);
}

void noop_begin_foreign_scan(ForeignScanState*, int) {}

// An empty slot tells the executor the scan is over; a rescan starts from the same end.
TupleTableSlot* noop_iterate_foreign_scan(ForeignScanState* node) {
  TupleTableSlot* slot = node->ss.ss_ScanTupleSlot;
  ExecClearTuple(slot);
  return slot;
}

void noop_end_foreign_scan(ForeignScanState*) {}

}  // namespace

Datum create_noop_fdw_handler_datum() {
  FdwRoutine* routine = makeNode(FdwRoutine);
  routine->GetForeignRelSize = noop_get_foreign_rel_size;
  routine->GetForeignPaths = noop_get_foreign_paths;
  routine->GetForeignPlan = noop_get_foreign_plan;
  routine->BeginForeignScan = noop_begin_foreign_scan;
  routine->IterateForeignScan = noop_iterate_foreign_scan;
  routine->ReScanForeignScan = noop_end_foreign_scan;
  routine->EndForeignScan = noop_end_foreign_scan;
  return PointerGetDatum(routine);
}

}  // namespace ovra::fdw
