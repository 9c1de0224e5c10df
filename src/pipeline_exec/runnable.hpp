// The unit of batch work that a pipeline pass advances, its one-byte batch result, and the two pass
// drivers that run_pipeline and the pipeline worker share. Server-free: a driver reaches the server
// only through the runnable and the hooks its caller gives it.
#pragma once

#include "error.hpp"
#include "volumes/access.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

namespace ovra {

enum class BatchStatus : std::uint8_t {
  // The batch did work (for a volume: it consumed its listing batch); the next batch follows at once.
  Continue = 0,
  // Nothing is pending for a table source, or the source column has the wrong type and that was
  // logged as a pipeline error; a table pass ends with finalize.
  Done = 1,
};

class Runnable {
 public:
  virtual ~Runnable() = default;

  // One batch. A table or empty source takes no listing batch; a volume source needs one.
  virtual std::expected<BatchStatus, OVRAError> run_batch(std::optional<volumes::ListBatch> listing) = 0;
  // The end of a pass: removes what a volume pass no longer saw, makes sure a vector index exists.
  virtual std::expected<void, OVRAError> finalize() = 0;
};

// Where a pass stopped when it did not end normally.
enum class PassStage : std::uint8_t {
  Runnable,  // the runnable of a unit could not be had
  Listing,   // fetching the next listing batch
  Batch,     // a run_batch
  Finalize,  // finalize, or the run-id advance after it
};

struct PassError {
  PassStage stage;
  OVRAError error;
};

struct PassReport {
  std::size_t batches = 0;   // run_batch calls that returned a status
  bool finalized = false;    // finalize (and the advance, if any) returned normally
};

// One unit of work of a pass: a run_batch, or finalize together with the run-id advance.
using PassUnit = std::function<std::expected<void, OVRAError>()>;

// The hooks of a pass, each at a transaction boundary. Every member may be left empty.
struct PassHooks {
  // Runs one unit: in a transaction of its own (the worker) or inline (run_pipeline, the default).
  // It returns the unit's own result; an error of its own (a failed commit) counts as the unit's.
  std::function<std::expected<void, OVRAError>(const PassUnit& unit)> run_unit;
  // Inside the finalize unit, after finalize returned normally: advances the run id. Empty: the run
  // id stays (a manual run of a table source).
  std::function<std::expected<void, OVRAError>()> advance_run_id;
  // After each unit of a batch that returned a status, outside the unit.
  std::function<void(BatchStatus)> after_batch;
  // Before each unit (and before each listing fetch), outside it: a cancel check, say.
  std::function<void()> before_unit;
};

// The runnable a unit works on, asked for inside every unit (after run_unit has opened its
// transaction), so that a worker may build a fresh one per batch and a changed definition reaches
// the next batch. The pointer stays the provider's and must stay valid until the next call.
using RunnableProvider = std::function<std::expected<Runnable*, OVRAError>()>;

// A table (or empty) source: run_batch without a listing batch until it answers Done, then
// finalize once. A failing run_batch ends the pass without finalize.
std::expected<PassReport, PassError> drive_table_pass(const RunnableProvider& runnable, const PassHooks& hooks = {});
std::expected<PassReport, PassError> drive_table_pass(Runnable& runnable, const PassHooks& hooks = {});

// The next listing batch, none when the listing is exhausted.
using NextListingBatch = std::function<std::expected<std::optional<volumes::ListBatch>, OVRAError>()>;

// A volume source: one run_batch per listing batch, whatever each answers, then finalize once when
// the listing is exhausted. A listing or batch error ends the pass without finalize. The listing is
// fetched outside the units.
std::expected<PassReport, PassError> drive_volume_pass(const RunnableProvider& runnable,
                                                       const NextListingBatch& next_batch, const PassHooks& hooks = {});
std::expected<PassReport, PassError> drive_volume_pass(Runnable& runnable, const NextListingBatch& next_batch,
                                                       const PassHooks& hooks = {});

// The next batch of a volume listing, for drive_volume_pass: a storage error becomes ObjectStoreError.
NextListingBatch listing_batches(volumes::VolumeListIterator& listing, std::size_t batch_size);

}  // namespace ovra
