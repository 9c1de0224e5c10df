// The pipeline worker's turn.
#include "common/bgworker/pipeline_turn.hpp"

#include <format>
#include <string_view>
#include <utility>

namespace ovra::bgworker {

namespace {

// Runs one turn of the worker as a chain of early returns: liveness checks, loads, the pass lock,
// the listing, then a batch and perhaps the finalize. The units do the work, while the state
// carries what outlives a turn, such as the held lock and the open listing, so later turns of a
// pass skip those steps. run_pass repeats turns while they return next_turn and resets the pass
// state around them.
class Turn {
 public:
  Turn(PipelineTurnUnits& units, PipelineWorkerState& state) : units_(units), state_(state) {}

  TurnEnd run() {
    if (!units_.must_continue()) return TurnEnd::end_worker;
    if (units_.idle_for_meshvale()) return TurnEnd::end_pass;

    auto pipeline = units_.load_pipeline();
    if (!pipeline) return load_failed(pipeline.error(), "unable to get pipeline id {} from registry; exiting => {}");
    // The worker acts with its role's rights; a pipeline handed to another role is that role's
    // worker's to run, never this one's.
    if (pipeline->owner_role != state_.role) {
      line(TurnLogLevel::warning, std::format("pipeline {} now belongs to role {}; this worker runs as role {} and ends",
                                              state_.pipeline_id, pipeline->owner_role, state_.role));
      return TurnEnd::end_worker;
    }
    if (auto step = units_.load_first_step(); !step)
      return load_failed(step.error(), "unable to get pipeline step for pipeline id {} from registry; exiting => {}");
    if (auto runnable = units_.build_runnable(); !runnable)
      return load_failed(runnable.error(), "unable to get runnable for pipeline id {} => {}", TurnLogLevel::warning);

    if (!pipeline->background) {
      line(TurnLogLevel::debug1, "background processing disabled on this pipeline; idling...");
      // The pipeline's own interval is not used here; its settings are loaded again after the idle
      // wait.
      state_.wait = IDLE_WAIT;
      return TurnEnd::end_pass;
    }
    // Set before the lock is tried, so a pass that finds the lock taken or fails later also waits
    // this interval.
    state_.wait = pipeline->sync_interval;

    if (!state_.pass_locked) {
      if (!units_.lock_pass()) {
        line(TurnLogLevel::debug1, "another pass of this pipeline is under way; trying again next pass");
        return TurnEnd::end_pass;
      }
      state_.pass_locked = true;
    }

    if (!state_.listing && pipeline->volume_source) {
      // Fixed when the listing opens: a batch_size changed from 100 to 10 during the pass still
      // lists by 100 until the next one.
      state_.listing_batch_size = pipeline->batch_size;
      if (auto opened = units_.open_listing(); !opened) {
        line(TurnLogLevel::warning, std::format("unable to create volume iterator => {}", opened.error()));
        return TurnEnd::end_pass;
      }
      state_.listing = true;
    }
    if (state_.listing) {
      auto next = units_.next_listing_batch(state_.listing_batch_size);
      if (!next) {
        line(TurnLogLevel::warning, std::format("error listing volume objects => {}", next.error()));
        return TurnEnd::end_pass;
      }
      if (*next == ListingStep::exhausted) return finalize();
    }

    auto status = units_.run_batch();
    if (!status) {
      line(TurnLogLevel::warning, std::format("error processing batch => {}", status.error()));
      return TurnEnd::end_pass;
    }
    if (*status == TurnBatchStatus::Continue) {
      line(TurnLogLevel::debug1, "batch iteration finished");
      return TurnEnd::next_turn;
    }
    // With a listing, a finished batch says nothing about objects still to be listed, so the pass
    // goes on until the listing is exhausted; without one, Done leads straight to the finalize.
    if (state_.listing) return TurnEnd::next_turn;
    return finalize();
  }

 private:
  // The pass ends either way: a failed finalize is logged, and the wait already set stands.
  TurnEnd finalize() {
    if (auto done = units_.finalize_pass(); done)
      line(TurnLogLevel::debug1, "full pipeline iteration finished (all batches)");
    else
      line(TurnLogLevel::warning, std::format("error in finalize after processing batch => {}", done.error()));
    return TurnEnd::end_pass;
  }

  // A gone pipeline ends the worker with the stage's own line; anything else is tried again after
  // the idle wait.
  TurnEnd load_failed(const LoadFailure& failure, std::string_view gone_text,
                      TurnLogLevel gone_level = TurnLogLevel::debug1) {
    if (failure.gone) {
      // The text is chosen at run time, hence vformat: its first {} takes the pipeline id, its
      // second the message.
      if (units_.emits(gone_level))
        line(gone_level, std::vformat(gone_text, std::make_format_args(state_.pipeline_id, failure.message)));
      return TurnEnd::end_worker;
    }
    if (units_.emits(TurnLogLevel::warning))
      line(TurnLogLevel::warning, std::format("unable to load pipeline id {}, retrying next pass => {}",
                                              state_.pipeline_id, failure.message));
    state_.wait = IDLE_WAIT;
    return TurnEnd::end_pass;
  }

  void line(TurnLogLevel level, const std::string& text) {
    if (!units_.emits(level)) return;
    units_.log(level, std::format("ovra bgworker: \"{}\" db_name({}) {}", state_.worker_name, state_.db_name, text));
  }

  PipelineTurnUnits& units_;
  PipelineWorkerState& state_;
};

}  // namespace

// end_turn follows every outcome of run, so it is also called when only some or none of the units
// were loaded.
TurnEnd run_turn(PipelineTurnUnits& units, PipelineWorkerState& state) {
  TurnEnd end = Turn(units, state).run();
  units.end_turn();
  return end;
}

bool run_pass(PipelineTurnUnits& units, PipelineWorkerState& state) {
  state.pass_locked = false;
  state.listing = false;
  state.listing_batch_size = 0;
  TurnEnd end;
  do end = run_turn(units, state);
  while (end == TurnEnd::next_turn);
  // Called even when the pass took no lock and opened no listing; the flags are then cleared to
  // match what is held.
  units.end_pass();
  state.pass_locked = false;
  state.listing = false;
  return end == TurnEnd::end_pass;
}

}  // namespace ovra::bgworker
