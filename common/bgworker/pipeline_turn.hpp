// The pipeline worker's pass and turn: which unit of work runs when, what each outcome does to the
// pass, the worker and the wait, and the line it logs. Server-free: the units are an interface,
// each call of which the worker runs as a transaction of its own.
#pragma once
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace ovra::bgworker {

// What the turn reads of the pipeline it loaded.
struct TurnPipeline {
  bool background = false;  // auto_processing is Background
  std::chrono::nanoseconds sync_interval{0};
  std::uint64_t batch_size = 1;
  bool volume_source = false;
  std::uint32_t owner_role = 0;
};

// A failure to load the pipeline, its first step or its runnable. `gone`: the pipeline (or its
// owner role) no longer exists, so the worker has nothing left to do; any other failure may pass
// (a lock, a damaged row that gets repaired) and is tried again next pass.
struct LoadFailure {
  std::string message;
  bool gone = false;
};

enum class TurnBatchStatus { Continue, Done };
enum class ListingStep { batch, exhausted };
enum class TurnLogLevel { debug1, warning };

// The units of work of one turn. The implementation holds what they load (pipeline, step,
// runnable, listing, listing batch) between the calls of a turn and a pass.
class PipelineTurnUnits {
 public:
  virtual ~PipelineTurnUnits() = default;
  // The liveness checks: may the worker go on, and does its node idle.
  virtual bool must_continue() = 0;
  virtual bool idle_for_meshvale() = 0;
  virtual std::expected<TurnPipeline, LoadFailure> load_pipeline() = 0;
  virtual std::expected<void, LoadFailure> load_first_step() = 0;
  virtual std::expected<void, LoadFailure> build_runnable() = 0;
  // Takes the lock that keeps one pass of the pipeline at a time, for the rest of the pass; false
  // while another pass (a manual run) holds it.
  virtual bool lock_pass() = 0;
  virtual std::expected<void, std::string> open_listing() = 0;
  // The next listing batch, held for run_batch, or the end of the listing.
  virtual std::expected<ListingStep, std::string> next_listing_batch(std::uint64_t batch_size) = 0;
  // One batch, with the held listing batch when the pass lists a volume.
  virtual std::expected<TurnBatchStatus, std::string> run_batch() = 0;
  // finalize and the run-id advance, in one transaction.
  virtual std::expected<void, std::string> finalize_pass() = 0;
  // Releases the runnable, the step and the pipeline, in that order.
  virtual void end_turn() = 0;
  // Releases the listing and the pass lock.
  virtual void end_pass() = 0;
  virtual bool emits(TurnLogLevel level) = 0;
  virtual void log(TurnLogLevel level, const std::string& line) = 0;
};

inline constexpr std::chrono::nanoseconds IDLE_WAIT = std::chrono::seconds(30);

// The worker's state across turns: its identity and the wait before its next pass, and the pass's
// listing.
struct PipelineWorkerState {
  std::string worker_name;
  std::string db_name;
  std::int32_t pipeline_id = 0;
  std::uint32_t role = 0;  // the role the worker runs as
  std::chrono::nanoseconds wait = IDLE_WAIT;
  // Pass state, reset by run_pass.
  bool pass_locked = false;
  bool listing = false;
  std::uint64_t listing_batch_size = 0;
};

enum class TurnEnd { next_turn, end_pass, end_worker };

// One turn: the checks, the loads, at most one batch and at most one finalize.
TurnEnd run_turn(PipelineTurnUnits& units, PipelineWorkerState& state);

// Turns until the pass ends. False when the worker is to end normally.
bool run_pass(PipelineTurnUnits& units, PipelineWorkerState& state);

}  // namespace ovra::bgworker
