// The pass drivers: the order of run_batch, finalize and the run-id advance, with the caller's hooks
// at every unit. Server-free.
#include "pipeline_exec/runnable.hpp"

#include <utility>

namespace ovra {

namespace {

// Runs the units of one pass and keeps its report. A caller makes any number of batch calls and
// then one finish, stopping at the first error; the class itself does not enforce that order.
class Driver {
 public:
  Driver(const RunnableProvider& runnable, const PassHooks& hooks) : runnable_(runnable), hooks_(hooks) {}

  void before_unit() const {
    if (hooks_.before_unit) hooks_.before_unit();
  }

  // One run_batch as a unit; the status it answered, or where and why it failed.
  std::expected<BatchStatus, PassError> batch(std::optional<volumes::ListBatch> listing) {
    before_unit();
    // Stays empty until run_batch answers, which exposes a run_unit hook that returned success
    // without calling the unit.
    std::optional<BatchStatus> status;
    // The unit changes this by reference, so the code after run can tell a failed provider from a
    // failed batch. An error of the hook itself, such as a failed commit after a good batch, is
    // reported as Batch.
    PassStage stage = PassStage::Batch;
    auto ran = run([&]() -> std::expected<void, OVRAError> {
      auto runnable = runnable_();
      if (!runnable) {
        stage = PassStage::Runnable;
        return std::unexpected(std::move(runnable.error()));
      }
      stage = PassStage::Batch;
      auto answered = (*runnable)->run_batch(std::move(listing));
      if (!answered) return std::unexpected(std::move(answered.error()));
      status = *answered;
      return {};
    });
    if (!ran) return std::unexpected(PassError{stage, std::move(ran.error())});
    if (!status) return std::unexpected(PassError{stage, OVRAError(error::Generic{"the batch unit did not run"})});
    // Counted only once the whole unit has succeeded: a batch that answered but whose transaction
    // failed to commit is neither counted nor passed to after_batch.
    ++report_.batches;
    if (hooks_.after_batch) hooks_.after_batch(*status);
    return *status;
  }

  // finalize and the run-id advance as one unit.
  std::expected<PassReport, PassError> finish() {
    before_unit();
    PassStage stage = PassStage::Finalize;
    bool finalized = false;
    // Finalize and the advance share one unit, so a hook that opens a transaction commits or rolls
    // back both together. The advance is skipped when finalize fails.
    auto ran = run([&]() -> std::expected<void, OVRAError> {
      auto runnable = runnable_();
      if (!runnable) {
        stage = PassStage::Runnable;
        return std::unexpected(std::move(runnable.error()));
      }
      stage = PassStage::Finalize;
      if (auto done = (*runnable)->finalize(); !done) return done;
      if (hooks_.advance_run_id)
        if (auto advanced = hooks_.advance_run_id(); !advanced) return advanced;
      finalized = true;
      return {};
    });
    if (!ran) return std::unexpected(PassError{stage, std::move(ran.error())});
    if (!finalized) return std::unexpected(PassError{stage, OVRAError(error::Generic{"the finalize unit did not run"})});
    report_.finalized = true;
    return report_;
  }

 private:
  // Without a run_unit hook the unit runs directly, in whatever transaction the caller has open.
  std::expected<void, OVRAError> run(const PassUnit& unit) const { return hooks_.run_unit ? hooks_.run_unit(unit) : unit(); }

  // Both are references, so the provider and the hooks must outlive the driver. Temporaries passed
  // to the drive functions do, as they last until the call returns.
  const RunnableProvider& runnable_;
  const PassHooks& hooks_;
  PassReport report_;
};

// Wraps one existing runnable as a provider that hands out the same pointer for every unit; the
// runnable must outlive the provider.
RunnableProvider fixed(Runnable& runnable) {
  return [&runnable]() -> std::expected<Runnable*, OVRAError> { return &runnable; };
}

}  // namespace

std::expected<PassReport, PassError> drive_table_pass(const RunnableProvider& runnable, const PassHooks& hooks) {
  Driver driver(runnable, hooks);
  // At least one batch runs even if nothing is pending. The final Done is counted too: Continue,
  // Continue, Done reports 3 batches.
  for (;;) {
    auto status = driver.batch(std::nullopt);
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status == BatchStatus::Done) break;
  }
  return driver.finish();
}

std::expected<PassReport, PassError> drive_table_pass(Runnable& runnable, const PassHooks& hooks) {
  return drive_table_pass(fixed(runnable), hooks);
}

std::expected<PassReport, PassError> drive_volume_pass(const RunnableProvider& runnable,
                                                       const NextListingBatch& next_batch, const PassHooks& hooks) {
  Driver driver(runnable, hooks);
  for (;;) {
    // This check precedes the fetch, and batch makes its own before the unit. A listing of two
    // batches therefore calls the hook six times: three fetches, two batches and the finish. An
    // empty listing still reaches finish, with 0 batches.
    driver.before_unit();
    auto listed = next_batch();
    if (!listed) return std::unexpected(PassError{PassStage::Listing, std::move(listed.error())});
    if (!*listed) break;
    // Done from one listing batch does not end the pass: only the exhausted listing does.
    if (auto status = driver.batch(std::move(**listed)); !status) return std::unexpected(std::move(status.error()));
  }
  return driver.finish();
}

std::expected<PassReport, PassError> drive_volume_pass(Runnable& runnable, const NextListingBatch& next_batch,
                                                       const PassHooks& hooks) {
  return drive_volume_pass(fixed(runnable), next_batch, hooks);
}

// The returned function holds the iterator by reference and moves it forward on each call, so the
// iterator must outlive the function, and a second pass over it would not start from the
// beginning.
NextListingBatch listing_batches(volumes::VolumeListIterator& listing, std::size_t batch_size) {
  return [&listing, batch_size]() -> std::expected<std::optional<volumes::ListBatch>, OVRAError> {
    auto batch = listing.next_batch_blocking(batch_size);
    if (!batch) return std::unexpected(OVRAError(ovra::ObjectStoreError{batch.error().to_string(), nullptr}));
    return std::move(*batch);
  };
}

}  // namespace ovra
