// The pipeline worker: one per Background pipeline, running as the pipeline's owner. Pass after
// pass it drains what the pipeline has pending, one batch per transaction, then finalizes the pass
// and advances the run id. Which unit runs when is the turn of common/bgworker/pipeline_turn.hpp.
#include "common/bgworker/pipeline_turn.hpp"
#include "common/bgworker/worker_params.hpp"

// Server-free headers (those of loop.hpp among them) come before the server's.
#include "bgworker/tasks/load_pipeline.hpp"
#include "bgworker/tasks/units.hpp"
#include "pipeline_exec/run_id.hpp"
#include "bgworker/databases.hpp"
#include "bgworker/loop.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/spi.hpp"
#include "sql_utility.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "postmaster/bgworker.h"
#include "utils/guc.h"

PGDLLEXPORT void launch_runnable_for_pipeline(Datum main_arg);
}

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovra::bgworker {

namespace {

// The try form answers false at once when another session holds the key, so a pass does not wait
// for the lock.
constexpr const char* TRY_LOCK_SQL = "SELECT pg_catalog.pg_try_advisory_lock($1, $2)";
constexpr const char* UNLOCK_SQL = "SELECT pg_catalog.pg_advisory_unlock($1, $2)";

std::string message_of(const OVRAError& e) { return e.message(); }

class WorkerUnits final : public PipelineTurnUnits {
 public:
  explicit WorkerUnits(const PipelineWorkerState& state) : state_(state) {}

  bool must_continue() override { return bgworker_must_continue(state_.db_name, state_.role); }

  bool idle_for_meshvale() override { return bgworker_is_idle_for_meshvale(state_.db_name, state_.worker_name); }

  // Keeps the whole pipeline for the later units and hands the turn just the values listed below.
  std::expected<TurnPipeline, LoadFailure> load_pipeline() override {
    auto loaded = load_pipeline_in_transaction(state_.pipeline_id);
    if (!loaded) return std::unexpected(failure(loaded.error()));
    pipeline_.emplace(std::move(*loaded));
    return TurnPipeline{
        pipeline_->auto_processing == PipelineAutoProcessingMode::Background,
        std::chrono::duration_cast<std::chrono::nanoseconds>(pipeline_->background_sync_interval),
        pipeline_->batch_size,
        std::holds_alternative<PipelineSourceVolume>(pipeline_->source),
        pipeline_->owner_role,
    };
  }

  std::expected<void, LoadFailure> load_first_step() override {
    auto step = run_in_worker_transaction([this] { return load_first_pipeline_step(state_.pipeline_id, 1); });
    if (!step) return std::unexpected(failure(step.error()));
    step_.emplace(std::move(*step));
    return {};
  }

  // Needs both loads to have succeeded, since it dereferences pipeline_ and step_.
  std::expected<void, LoadFailure> build_runnable() override {
    auto runnable = run_in_worker_transaction([this] { return bgworker::build_runnable(*pipeline_, *step_); });
    if (!runnable) return std::unexpected(failure(runnable.error()));
    runnable_ = std::move(*runnable);
    return {};
  }

  bool lock_pass() override {
    // Remembered so that end_pass unlocks only what this pass locked.
    locked_ = run_in_worker_transaction([this] { return pass_lock(TRY_LOCK_SQL); });
    return locked_;
  }

  std::expected<void, std::string> open_listing() override {
    auto listing = run_in_worker_transaction([this] { return create_volume_iterator(pipeline_->source); });
    if (!listing) return std::unexpected(message_of(listing.error()));
    listing_.emplace(std::move(*listing));
    return {};
  }

  // Opens no worker transaction of its own: the listing is read between transactions, and what it
  // yields waits in batch_ until run_batch takes it.
  std::expected<ListingStep, std::string> next_listing_batch(std::uint64_t batch_size) override {
    auto next = listing_->next_batch_blocking(static_cast<std::size_t>(batch_size));
    if (!next) {
      // A listing ended by a cancel comes back as an error: the cancel is the server's to raise.
      pg::check_for_interrupts();
      return std::unexpected(next.error().to_string());
    }
    if (!*next) return ListingStep::exhausted;
    batch_ = std::move(*next);
    return ListingStep::batch;
  }

  std::expected<TurnBatchStatus, std::string> run_batch() override {
    auto status = run_in_worker_transaction([this] {
      // Moving from an optional leaves it engaged, so the reset is what empties batch_. Without it
      // the next call would hand over a moved-from batch; with it, a call that follows no listing
      // step passes no batch.
      std::optional<volumes::ListBatch> batch = std::move(batch_);
      batch_.reset();
      return run_one_batch(*runnable_, std::move(batch));
    });
    if (!status) return std::unexpected(message_of(status.error()));
    return *status == BatchStatus::Continue ? TurnBatchStatus::Continue : TurnBatchStatus::Done;
  }

  std::expected<void, std::string> finalize_pass() override {
    auto done = run_in_worker_transaction([this] { return bgworker::finalize_pass(*runnable_, *pipeline_); });
    if (!done) return std::unexpected(message_of(done.error()));
    return {};
  }

  // Released in the reverse of the order of building, because the runnable refers to the pipeline
  // and must go first.
  void end_turn() override {
    batch_.reset();
    runnable_.reset();
    step_.reset();
    pipeline_.reset();
  }

  void end_pass() override {
    listing_.reset();
    // The key comes from state_, so this works after end_turn has dropped the pipeline. Unlocking
    // a key that is not held would make the server warn, hence the test.
    if (locked_) run_in_worker_transaction([this] { return pass_lock(UNLOCK_SQL); });
    locked_ = false;
  }

  // Maps levels as log does, with everything but warning taken as DEBUG1; the two must change
  // together.
  bool emits(TurnLogLevel level) override {
    return message_level_is_interesting(level == TurnLogLevel::warning ? WARNING : DEBUG1);
  }

  void log(TurnLogLevel level, const std::string& line) override {
    if (level == TurnLogLevel::warning)
      bgworker::log(WARNING, "{}", line);
    else
      bgworker::log(DEBUG1, "{}", line);
  }

 private:
  LoadFailure failure(const OVRAError& e) const { return {e.message(), pipeline_is_gone(e, state_.pipeline_id)}; }

  // A session lock, so that it spans the pass's transactions; a manual run takes the same key for
  // its transaction.
  bool pass_lock(const char* sql) {
    // Lock and unlock both derive the key here, so they cannot differ.
    const PipelinePassLockKey key = pipeline_pass_lock_key(state_.pipeline_id);
    const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(key.class_id)}, {INT4OID, Int32GetDatum(key.pipeline_id)}};
    auto answer = spi_get_one_with_args_readonly<bool>(sql, params);
    // Throwing keeps a failed query apart from a lock held elsewhere, which is a plain false; a
    // NULL answer counts as false too.
    if (!answer) throw std::runtime_error("the pass lock failed: " + answer.error().message());
    return answer->value_or(false);
  }

  // A reference, so the state must outlive this object; run_pipeline_worker declares it first.
  const PipelineWorkerState& state_;
  // The pipeline is declared before the runnable that refers to it, so it outlives it.
  std::optional<Pipeline> pipeline_;
  std::optional<PipelineStep> step_;
  std::unique_ptr<Runnable> runnable_;
  std::optional<volumes::VolumeListIterator> listing_;
  std::optional<volumes::ListBatch> batch_;
  bool locked_ = false;
};

PipelineWorkerParams start_parameters() {
  const char* extra = MyBgworkerEntry ? MyBgworkerEntry->bgw_extra : "";
  // The length is bounded because bgw_extra may fill all its BGW_EXTRALEN bytes with no
  // terminator. Without an entry the text is empty and goes to the parser like any other.
  std::string text(extra, strnlen(extra, BGW_EXTRALEN));
  auto params = PipelineWorkerParams::from_str(text);
  if (!params) throw std::runtime_error("ovra bgworker: unable to parse PipelineWorkerParams => " + params.error());
  return *params;
}

void run_pipeline_worker() {
  PipelineWorkerState state;
  state.worker_name = own_worker_name();
  log(DEBUG2, "ovra bgworker: starting \"{}\"", state.worker_name);
  // The handlers go in before signals are unblocked: a background worker starts with them blocked,
  // and a stop arriving in between would otherwise not meet these handlers.
  install_sigterm_handler();
  install_sighup_handler();
  pg::call([] { BackgroundWorkerUnblockSignals(); });
  const PipelineWorkerParams params = start_parameters();
  // The parameter called retriever_id is the pipeline's id from here on.
  state.pipeline_id = params.retriever_id;
  state.role = params.user_role;
  // As the owner, with the owner's settings: the pipeline's work is what the owner's own session
  // would do. The owner need not be able to log in.
  pg::call([&params] {
    BackgroundWorkerInitializeConnectionByOid(params.db, params.user_role, BGWORKER_BYPASS_ROLELOGINCHECK);
  });
  state.db_name = run_service(params.db);
  if (!bgworker_must_continue(state.db_name, state.role)) return;
  state.wait = IDLE_WAIT;
  WorkerUnits units(state);
  for (;;) {
    // The wait is read from state anew each time round, since run_pass receives the state as well.
    if (!wait_for_next_cycle(state.wait)) {
      log(DEBUG2, "ovra bgworker: shutting down \"{}\"", state.worker_name);
      return;
    }
    // A reload is taken up after the wait and before the pass, so that the pass starts with the
    // new settings.
    if (take_reload_request()) pg::call([] { ProcessConfigFile(PGC_SIGHUP); });
    if (!run_pass(units, state)) return;
  }
}

}  // namespace

}  // namespace ovra::bgworker

// The Datum goes unused: the start parameters travel in bgw_extra.
void launch_runnable_for_pipeline(Datum) {
  ovra::bgworker::worker_main([] { ovra::bgworker::run_pipeline_worker(); });
}
