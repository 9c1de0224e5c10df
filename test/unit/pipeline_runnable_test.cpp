// The pass drivers over a fake runnable: which calls a table pass and a volume pass make, in which
// order, where the hooks fire, and when the run id advances.
#include "pipeline_exec/runnable.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ovra;

// Answers run_batch from a script and records every call as a line of `trace`.
class FakeRunnable : public Runnable {
 public:
  // The trace is held by reference, so the vector must outlive the fake; the tests declare it
  // first. A finalize result that is left out is an expected<void> holding success.
  FakeRunnable(std::vector<std::string>& trace, std::deque<std::expected<BatchStatus, OVRAError>> answers,
               std::expected<void, OVRAError> finalized = {})
      : trace_(trace), answers_(std::move(answers)), finalized_(std::move(finalized)) {}

  std::expected<BatchStatus, OVRAError> run_batch(std::optional<volumes::ListBatch> listing) override {
    // The size is written only when a listing was passed, so "batch" and "batch(10)" tell a table
    // pass from a volume pass in the trace.
    trace_.push_back(listing ? "batch(" + std::to_string(listing->entries.size()) + ")" : "batch");
    // A script that has run out answers Done on each further call, so a fake built with {} still
    // lets a pass reach finalize.
    if (answers_.empty()) return BatchStatus::Done;
    // The answer is moved out before pop_front, which destroys the front element.
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::expected<void, OVRAError> finalize() override {
    trace_.push_back("finalize");
    return finalized_;
  }

 private:
  // Shared with the hooks and the listing of the same test, so lines from all three fall into one
  // sequence and their relative order can be compared.
  std::vector<std::string>& trace_;
  std::deque<std::expected<BatchStatus, OVRAError>> answers_;
  std::expected<void, OVRAError> finalized_;
};

// std::unexpected converts to std::expected of any value type, so one helper serves batch answers,
// finalize and advance results, and listings.
std::unexpected<OVRAError> fails(std::string text) { return std::unexpected(OVRAError(error::Generic{std::move(text)})); }

// Hooks that write their own lines into the trace: units open and close, the run id advances.
PassHooks tracing_hooks(std::vector<std::string>& trace, std::expected<void, OVRAError> advance = {}) {
  // before_unit stays unset here, so the drivers must accept a hook that was not given.
  PassHooks hooks;
  // "begin" is written before the unit runs and the commit line after it, so whatever stands
  // between the two happened inside the unit.
  hooks.run_unit = [&trace](const PassUnit& unit) {
    trace.push_back("begin");
    auto result = unit();
    trace.push_back(result ? "commit" : "commit-error");
    // The unit's own result goes back to the driver; swallowing it here would hide a failed batch
    // or finalize from the caller of the hook.
    return result;
  };
  // advance is captured by copy because the hook is called after this function has returned; the
  // trace stays a reference to the test's vector.
  hooks.advance_run_id = [&trace, advance] {
    trace.push_back("advance");
    return advance;
  };
  hooks.after_batch = [&trace](BatchStatus s) { trace.push_back(s == BatchStatus::Done ? "after:Done" : "after:Continue"); };
  return hooks;
}

// A listing of batches of the given sizes.
NextListingBatch listing_of(std::vector<std::size_t> sizes, std::vector<std::string>& trace,
                            std::optional<std::size_t> fail_at = std::nullopt) {
  // The cursor sits behind a shared_ptr so that copies of the returned callable move through one
  // listing, and so that the lambda can change it without being mutable.
  auto position = std::make_shared<std::size_t>(0);
  return [sizes, position, fail_at, &trace]() -> std::expected<std::optional<volumes::ListBatch>, OVRAError> {
    // Written before either early return, so the call that fails and the call that finds the end
    // show up in the trace too.
    trace.push_back("list");
    // The cursor equals the number of batches already given: fail_at 1 yields one good batch and
    // fails on the second call.
    if (fail_at && *position == *fail_at) return fails("listing broke");
    // The end is a successful nullopt, distinct from an error. The cursor does not move, so asking
    // again gives the end again.
    if (*position == sizes.size()) return std::optional<volumes::ListBatch>();
    volumes::ListBatch batch;
    batch.entries.resize(sizes[(*position)++]);
    return std::optional<volumes::ListBatch>(std::move(batch));
  };
}

using Trace = std::vector<std::string>;

TEST(TablePass, FinalizesOnlyAfterDoneAndAdvancesInTheSameUnit) {
  struct Case {
    const char* name;
    std::deque<std::expected<BatchStatus, OVRAError>> answers;
    std::expected<void, OVRAError> finalized;
    std::expected<void, OVRAError> advance;
    Trace expected;
    // Empty for a pass that must succeed. When it is set, batches is not compared, which is why
    // the failing cases carry a plain 0.
    std::optional<PassStage> failed;
    std::size_t batches;
  };
  const BatchStatus C = BatchStatus::Continue, D = BatchStatus::Done;
  std::vector<Case> cases;
  cases.push_back({"nothing pending still finalizes", {D}, {}, {},
                   {"begin", "batch", "commit", "after:Done", "begin", "finalize", "advance", "commit"}, {}, 1});
  cases.push_back({"continue until done", {C, C, D}, {}, {},
                   {"begin", "batch", "commit", "after:Continue", "begin", "batch", "commit", "after:Continue", "begin",
                    "batch", "commit", "after:Done", "begin", "finalize", "advance", "commit"},
                   {}, 3});
  cases.push_back({"a batch error ends the pass without finalize", {C, fails("boom")}, {}, {},
                   {"begin", "batch", "commit", "after:Continue", "begin", "batch", "commit-error"}, PassStage::Batch, 0});
  // The failing finalize closes its unit with "commit-error", and the missing "advance" line shows
  // that the run id hook was not reached.
  cases.push_back({"a finalize error does not advance", {D}, fails("no index"), {},
                   {"begin", "batch", "commit", "after:Done", "begin", "finalize", "commit-error"}, PassStage::Finalize, 0});
  // Advancing happens inside the finalize unit, so its error turns that unit into a "commit-error"
  // and is reported under the Finalize stage.
  cases.push_back({"a failed advance fails the finalize unit", {D}, {}, fails("spi"),
                   {"begin", "batch", "commit", "after:Done", "begin", "finalize", "advance", "commit-error"},
                   PassStage::Finalize, 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    FakeRunnable runnable(trace, std::move(c.answers), c.finalized);
    auto pass = drive_table_pass(runnable, tracing_hooks(trace, c.advance));
    // Compared before the outcome, because a failing ASSERT below leaves the whole test and the
    // trace would then not be shown.
    EXPECT_EQ(trace, c.expected);
    if (c.failed) {
      ASSERT_FALSE(pass);
      EXPECT_EQ(pass.error().stage, *c.failed);
    } else {
      ASSERT_TRUE(pass);
      EXPECT_TRUE(pass->finalized);
      EXPECT_EQ(pass->batches, c.batches);
    }
  }
}

TEST(TablePass, WithoutHooksRunsInlineAndLeavesTheRunId) {
  Trace trace;
  FakeRunnable runnable(trace, {BatchStatus::Continue, BatchStatus::Done});
  auto pass = drive_table_pass(runnable);
  ASSERT_TRUE(pass);
  EXPECT_EQ(trace, (Trace{"batch", "batch", "finalize"}));
}

TEST(VolumePass, OneBatchPerListingBatchWhateverTheStatus) {
  Trace trace;
  // Done from the first batch (a type mismatch, say) does not end a volume pass.
  FakeRunnable runnable(trace, {BatchStatus::Done, BatchStatus::Continue, BatchStatus::Done});
  auto pass = drive_volume_pass(runnable, listing_of({10, 10, 5}, trace), tracing_hooks(trace));
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->batches, 3u);
  // Three batches take four "list" calls: the last one finds the end, writes no "begin" of its own
  // and leads straight to the finalize unit.
  EXPECT_EQ(trace, (Trace{"list", "begin", "batch(10)", "commit", "after:Done", "list", "begin", "batch(10)", "commit",
                          "after:Continue", "list", "begin", "batch(5)", "commit", "after:Done", "list", "begin",
                          "finalize", "advance", "commit"}));
}

TEST(VolumePass, EmptyListingFinalizesAtOnce) {
  Trace trace;
  FakeRunnable runnable(trace, {});
  auto pass = drive_volume_pass(runnable, listing_of({}, trace), tracing_hooks(trace));
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->batches, 0u);
  // The fake would answer Done if asked, so the absence of a "batch" line shows that run_batch is
  // skipped altogether.
  EXPECT_EQ(trace, (Trace{"list", "begin", "finalize", "advance", "commit"}));
}

TEST(VolumePass, ListingOrBatchErrorsEndThePassUnfinalized) {
  {
    Trace trace;
    FakeRunnable runnable(trace, {});
    auto pass = drive_volume_pass(runnable, listing_of({3, 3}, trace, 1), tracing_hooks(trace));
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().stage, PassStage::Listing);
    EXPECT_EQ(pass.error().error.message(), "listing broke");
    // The first batch was already committed when the listing broke; it stays committed, and the
    // pass stops without opening another unit.
    EXPECT_EQ(trace, (Trace{"list", "begin", "batch(3)", "commit", "after:Done", "list"}));
  }
  {
    Trace trace;
    FakeRunnable runnable(trace, {fails("read failed")});
    auto pass = drive_volume_pass(runnable, listing_of({3, 3}, trace), tracing_hooks(trace));
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().stage, PassStage::Batch);
    // The second batch of the listing is never asked for: the failed unit is closed and the pass
    // returns.
    EXPECT_EQ(trace, (Trace{"list", "begin", "batch(3)", "commit-error"}));
  }
}

TEST(Pass, ProviderIsAskedInsideEveryUnitAndItsFailureIsItsOwnStage) {
  Trace trace;
  int built = 0;
  std::unique_ptr<FakeRunnable> current;
  RunnableProvider fresh = [&]() -> std::expected<Runnable*, OVRAError> {
    trace.push_back("build");
    // The third build fails, after two units that each got their own runnable. Each of those
    // answers Continue, so without this failure the pass would go on.
    if (++built == 3) return fails("pipeline gone");
    // The provider hands out a raw pointer, so `current` keeps the object alive until the next
    // build replaces it.
    current = std::make_unique<FakeRunnable>(trace, std::deque<std::expected<BatchStatus, OVRAError>>{BatchStatus::Continue});
    return current.get();
  };
  auto pass = drive_table_pass(fresh, tracing_hooks(trace));
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().stage, PassStage::Runnable);
  // "build" stands after "begin" each time, so the provider runs inside the unit, and its failure
  // closes that unit with "commit-error".
  EXPECT_EQ(trace, (Trace{"begin", "build", "batch", "commit", "after:Continue", "begin", "build", "batch", "commit",
                          "after:Continue", "begin", "build", "commit-error"}));
}

TEST(Pass, BeforeUnitFiresBeforeEveryUnitAndListing) {
  Trace trace;
  FakeRunnable runnable(trace, {});
  PassHooks hooks;
  hooks.before_unit = [&] { trace.push_back("check"); };
  auto pass = drive_volume_pass(runnable, listing_of({2}, trace), hooks);
  ASSERT_TRUE(pass);
  // Four checks: one before each of the two listing calls, one before the batch and one before
  // finalize.
  EXPECT_EQ(trace, (Trace{"check", "list", "check", "batch(2)", "check", "list", "check", "finalize"}));
}

}  // namespace
