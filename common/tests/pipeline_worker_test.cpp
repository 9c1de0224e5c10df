// The pipeline worker's start argument and its turn, over fake units of work.
#include "common/bgworker/pipeline_turn.hpp"
#include "common/bgworker/worker_params.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ovra::bgworker;
using namespace std::chrono_literals;

// The number of fields is checked before their contents, so "10:16384:3:" is an invalid format
// although its first three fields are good. After that the fields are judged from left to right
// and the first bad one names the error: "x:y:z" blames user_role.
TEST(PipelineWorkerParams, ParserTable) {
  struct Case {
    const char* text;
    std::expected<PipelineWorkerParams, std::string> result;
  };
  auto ok = [](std::uint32_t r, std::uint32_t d, std::int32_t i) {
    return std::expected<PipelineWorkerParams, std::string>(PipelineWorkerParams{r, d, i});
  };
  auto bad = [](const char* m) { return std::expected<PipelineWorkerParams, std::string>(std::unexpected(m)); };
  // The first two fields are unsigned 32-bit numbers and the third is signed, so 4294967295 passes
  // and 4294967296 does not, while -2147483648 is still a legal retriever_id. One leading plus
  // sign and leading zeros are accepted; spaces, a bare sign and a doubled sign are not.
  const Case cases[] = {
      {"10:16384:3", ok(10, 16384, 3)},
      {"+10:016384:-3", ok(10, 16384, -3)},
      {"0:0:0", ok(0, 0, 0)},
      {"4294967295:4294967295:-2147483648", ok(4294967295u, 4294967295u, -2147483647 - 1)},
      {"1:2:+2147483647", ok(1, 2, 2147483647)},
      {"", bad("Invalid format")},
      {"10", bad("Invalid format")},
      {"10:16384", bad("Invalid format")},
      {"10:16384:3:", bad("Invalid format")},
      {":16384:3", bad("Invalid user_role")},
      {"-10:16384:3", bad("Invalid user_role")},
      {"4294967296:1:1", bad("Invalid user_role")},
      {"10 :16384:3", bad("Invalid user_role")},
      {"+:16384:3", bad("Invalid user_role")},
      {"99999999999999999999999:1:1", bad("Invalid user_role")},
      {"10::3", bad("Invalid db")},
      {"10:x:3", bad("Invalid db")},
      {"10:-1:3", bad("Invalid db")},
      {"10:16384:", bad("Invalid retriever_id")},
      {"10:16384:2147483648", bad("Invalid retriever_id")},
      {"10:16384:-2147483649", bad("Invalid retriever_id")},
      {"10:16384:-", bad("Invalid retriever_id")},
      {"10:16384:+-3", bad("Invalid retriever_id")},
      {"x:y:z", bad("Invalid user_role")},
  };
  // Comparing the whole expected checks the error text as well as the value, so rewording a parser
  // message breaks this table.
  for (const Case& c : cases) EXPECT_EQ(PipelineWorkerParams::from_str(c.text), c.result) << c.text;
}

TEST(PipelineWorkerParams, RoundTrips) {
  // The third value has the extreme that is longest in print for each field.
  for (PipelineWorkerParams p : {PipelineWorkerParams{0, 0, 0}, PipelineWorkerParams{10, 16384, 3},
                                 PipelineWorkerParams{4294967295u, 4294967295u, -2147483647 - 1}}) {
    EXPECT_EQ(PipelineWorkerParams::from_str(p.to_string()), p) << p.to_string();
    // The longest text is two 10-digit numbers, an 11-character negative one and two colons: 10 +
    // 1 + 10 + 1 + 11 = 33.
    EXPECT_LE(p.to_string().size(), 33u);
  }
  // A round trip alone would accept any format that to_string and from_str agree on, so the exact
  // text is pinned as well.
  EXPECT_EQ((PipelineWorkerParams{10, 16384, 3}.to_string()), "10:16384:3");
  EXPECT_EQ((PipelineWorkerParams{4294967295u, 4294967295u, -2147483647 - 1}.to_string()),
            "4294967295:4294967295:-2147483648");
}

// Units whose answers the test scripts; every call is recorded by name.
struct FakeUnits : PipelineTurnUnits {
  // Holds the calls in the order run_pass made them, with "|" for the end of a turn. The tests
  // compare it as one string.
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  bool go_on = true;
  bool idle = false;
  // The defaults describe a background pipeline with a 5 s interval, batches of 10, no volume
  // source and owner role 10. The owner must match the role in worker_state(), or the pass ends at
  // the ownership check.
  TurnPipeline pipeline{true, 5s, 10, false, 10};
  std::function<void(TurnPipeline&)> change_each_load;  // changes the pipeline before each load
  std::expected<void, LoadFailure> load_failure = {};    // of load_pipeline
  // A default-constructed expected<void> means success, so a test sets only the failure it wants
  // to see.
  std::expected<void, LoadFailure> step = {};
  std::expected<void, LoadFailure> runnable = {};
  bool lockable = true;
  std::expected<void, std::string> opened = {};
  std::deque<std::expected<ListingStep, std::string>> listing;  // exhausted once empty
  std::deque<std::expected<TurnBatchStatus, std::string>> batches;  // Done once empty
  std::expected<void, std::string> finalized = {};
  // Stands for the server's log level: when false, emits() refuses everything but warnings.
  bool debug1 = true;

  // The comma operator records the call first and then yields the scripted answer; the one-line
  // overrides below work the same way.
  bool must_continue() override { return calls.push_back("continue?"), go_on; }
  bool idle_for_meshvale() override { return calls.push_back("idle?"), idle; }
  std::expected<TurnPipeline, LoadFailure> load_pipeline() override {
    calls.push_back("pipeline");
    // A scripted failure returns before the change hook runs, so a failed load leaves the pipeline
    // as it was.
    if (!load_failure) return std::unexpected(load_failure.error());
    // The hook edits the stored pipeline, so its changes add up from one load to the next.
    if (change_each_load) change_each_load(pipeline);
    // The caller gets a copy, as from a fresh read: later changes reach run_pass only through
    // another load.
    return pipeline;
  }
  std::expected<void, LoadFailure> load_first_step() override { return calls.push_back("step"), step; }
  std::expected<void, LoadFailure> build_runnable() override { return calls.push_back("runnable"), runnable; }
  bool lock_pass() override { return calls.push_back("lock"), lockable; }
  std::expected<void, std::string> open_listing() override { return calls.push_back("open"), opened; }
  // The requested size goes into the record, so a test can see which batch size the listing works
  // with.
  std::expected<ListingStep, std::string> next_listing_batch(std::uint64_t size) override {
    calls.push_back("list " + std::to_string(size));
    if (listing.empty()) return ListingStep::exhausted;
    auto next = listing.front();
    listing.pop_front();
    return next;
  }
  std::expected<TurnBatchStatus, std::string> run_batch() override {
    calls.push_back("batch");
    // With nothing scripted the first batch is already the last one, which keeps the simplest
    // cases free of setup.
    if (batches.empty()) return TurnBatchStatus::Done;
    auto next = batches.front();
    batches.pop_front();
    return next;
  }
  std::expected<void, std::string> finalize_pass() override { return calls.push_back("finalize"), finalized; }
  void end_turn() override { calls.push_back("|"); }
  void end_pass() override { calls.push_back("end pass"); }
  // Only the level is judged here; log() below records whatever it is given, so run_pass has to
  // ask first.
  bool emits(TurnLogLevel level) override { return level == TurnLogLevel::warning || debug1; }
  void log(TurnLogLevel level, const std::string& line) override {
    lines.push_back((level == TurnLogLevel::warning ? "WARNING " : "DEBUG1 ") + line);
  }
};

// Pipeline id 3 and role 10 reappear in the expected log lines, and the role equals the fake
// pipeline's owner.
PipelineWorkerState worker_state() { return PipelineWorkerState{"ovra bgworker docs(3) db_oid(5)", "db", 3, 10}; }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Each expected log line has this prefix after its level. It must be defined before FULL and
// BATCH, which copy it when they are initialized.
const std::string P = "ovra bgworker: \"ovra bgworker docs(3) db_oid(5)\" db_name(db) ";
// Every turn that gets as far as work starts with these five calls, in later turns of the same
// pass too, so a stop or a changed pipeline is noticed between batches.
const std::string CHECKS = "continue? idle? pipeline step runnable";
const std::string FULL = "DEBUG1 " + P + "full pipeline iteration finished (all batches)";
const std::string BATCH = "DEBUG1 " + P + "batch iteration finished";

// Each case runs one whole pass and checks four results: whether the worker goes on, the order of
// calls, the wait left in the state and the log lines. In all cases, failures included, the turn
// is closed with "|" before the pass ends.
TEST(PipelineTurn, Table) {
  // The flag decides what a load failure does: true means the pipeline or step is gone and the
  // worker ends, false means the failure may pass and the load is tried again after 30 s.
  LoadFailure gone{"Pipeline with ID 3 not found", true};
  LoadFailure passing{"canceling statement due to lock timeout", false};
  // Cases that call this helper capture by reference; the others need no capture.
  auto volume = [](FakeUnits& u) { u.pipeline.volume_source = true; };
  struct Case {
    const char* what;
    std::function<void(FakeUnits&)> setup;
    bool goes_on;  // run_pass's answer
    std::string calls;
    // The value of state.wait after the pass. The loop below presets it to 7 s.
    std::chrono::nanoseconds wait;
    std::vector<std::string> lines;
  };
  // The lock is taken once per pass, in the first turn and only after all checks, so later turns
  // show CHECKS without "lock". A pass that got to the lock waits the pipeline's interval, 5 s by
  // default, even when its batch or finalize step failed; a disabled pipeline or a load to be
  // retried waits 30 s.
  const Case cases[] = {
      {"Done at once still finalizes", [](FakeUnits&) {}, true,
       CHECKS + " lock batch finalize | end pass", 5s, {FULL}},
      {"Continue, then Done", [](FakeUnits& u) { u.batches = {TurnBatchStatus::Continue, TurnBatchStatus::Continue}; },
       true,
       CHECKS + " lock batch | " + CHECKS + " batch | " + CHECKS + " batch finalize | end pass", 5s,
       {BATCH, BATCH, FULL}},
      {"a finalize error keeps the pass's end", [](FakeUnits& u) { u.finalized = std::unexpected("no index"); }, true,
       CHECKS + " lock batch finalize | end pass", 5s,
       {"WARNING " + P + "error in finalize after processing batch => no index"}},
      {"a batch error ends the pass without finalize",
       [](FakeUnits& u) { u.batches = {std::unexpected(std::string("model down"))}; }, true,
       CHECKS + " lock batch | end pass", 5s, {"WARNING " + P + "error processing batch => model down"}},
      {"mode not Background idles for 30 s", [](FakeUnits& u) { u.pipeline.background = false; }, true,
       CHECKS + " | end pass", 30s,
       {"DEBUG1 " + P + "background processing disabled on this pipeline; idling..."}},
      {"the meshvale idle keeps W", [](FakeUnits& u) { u.idle = true; }, true, "continue? idle? | end pass", 7s, {}},
      {"a stop ends the worker", [](FakeUnits& u) { u.go_on = false; }, false, "continue? | end pass", 7s, {}},
      {"a gone pipeline ends the worker", [&](FakeUnits& u) { u.load_failure = std::unexpected(gone); }, false,
       "continue? idle? pipeline | end pass", 7s,
       {"DEBUG1 " + P + "unable to get pipeline id 3 from registry; exiting => Pipeline with ID 3 not found"}},
      {"a gone step 1 ends the worker",
       [](FakeUnits& u) {
         // The flag is true, so the worker ends. The failure also stops the turn before the
         // runnable is built.
         u.step = std::unexpected(LoadFailure{"No steps found for pipeline with ID 3 and step_order = 1", true});
       },
       false, "continue? idle? pipeline step | end pass", 7s,
       {"DEBUG1 " + P +
        "unable to get pipeline step for pipeline id 3 from registry; exiting => No steps found for pipeline with ID 3 "
        "and step_order = 1"}},
      {"no steps left for the runnable ends the worker",
       [](FakeUnits& u) { u.runnable = std::unexpected(LoadFailure{"Pipeline has no steps: docs", true}); }, false,
       CHECKS + " | end pass", 7s,
       {"WARNING " + P + "unable to get runnable for pipeline id 3 => Pipeline has no steps: docs"}},
      {"a passing load failure retries next pass",
       [&](FakeUnits& u) { u.load_failure = std::unexpected(passing); }, true,
       "continue? idle? pipeline | end pass", 30s,
       {"WARNING " + P +
        "unable to load pipeline id 3, retrying next pass => canceling statement due to lock timeout"}},
      {"unreadable step options retry next pass",
       [](FakeUnits& u) { u.step = std::unexpected(LoadFailure{"Failed to parse 'x'", false}); }, true,
       "continue? idle? pipeline step | end pass", 30s,
       {"WARNING " + P + "unable to load pipeline id 3, retrying next pass => Failed to parse 'x'"}},
      {"a runnable that cannot be built yet retries",
       [](FakeUnits& u) { u.runnable = std::unexpected(LoadFailure{"SPI error", false}); }, true,
       CHECKS + " | end pass", 30s, {"WARNING " + P + "unable to load pipeline id 3, retrying next pass => SPI error"}},
      {"a new owner ends the worker", [](FakeUnits& u) { u.pipeline.owner_role = 11; }, false,
       "continue? idle? pipeline | end pass", 7s,
       {"WARNING " + P + "pipeline 3 now belongs to role 11; this worker runs as role 10 and ends"}},
      {"a manual run holding the pass waits for the next pass", [](FakeUnits& u) { u.lockable = false; }, true,
       CHECKS + " lock | end pass", 5s,
       {"DEBUG1 " + P + "another pass of this pipeline is under way; trying again next pass"}},
      {"a volume of two batches", [&](FakeUnits& u) {
         volume(u);
         // Two listed batches take three turns: the third call finds the queue empty and reports
         // the listing as exhausted, and that turn finalizes without running a batch.
         u.listing = {ListingStep::batch, ListingStep::batch};
         // For a volume, Done on a batch does not end the pass; only the exhausted listing does.
         // The second batch therefore logs nothing of its own, and the full-iteration line comes a
         // turn later.
         u.batches = {TurnBatchStatus::Continue, TurnBatchStatus::Done};
       },
       true,
       CHECKS + " lock open list 10 batch | " + CHECKS + " list 10 batch | " + CHECKS + " list 10 finalize | end pass",
       5s, {BATCH, FULL}},
      {"an empty volume finalizes at its first listing", volume, true, CHECKS + " lock open list 10 finalize | end pass",
       5s, {FULL}},
      {"a volume that cannot be opened", [&](FakeUnits& u) {
         volume(u);
         // Without a listing there is nothing to run or finalize, but the worker goes on and tries
         // again after the usual interval.
         u.opened = std::unexpected("unable to initialize source volume: gone");
       },
       true, CHECKS + " lock open | end pass", 5s,
       {"WARNING " + P + "unable to create volume iterator => unable to initialize source volume: gone"}},
      {"a listing that fails midway neither finalizes nor advances", [&](FakeUnits& u) {
         volume(u);
         // The error must not be taken for the end of the listing: finalizing here would treat a
         // partly listed volume as complete.
         u.listing = {ListingStep::batch, std::unexpected(std::string("connection reset"))};
       },
       true, CHECKS + " lock open list 10 batch | " + CHECKS + " list 10 | end pass", 5s,
       {"WARNING " + P + "error listing volume objects => connection reset"}},
      {"a volume batch error ends the pass", [&](FakeUnits& u) {
         volume(u);
         // The second entry is never asked for, because the failed batch ends the pass in its
         // first turn.
         u.listing = {ListingStep::batch, ListingStep::batch};
         u.batches = {std::unexpected(std::string("bad file"))};
       },
       true, CHECKS + " lock open list 10 batch | end pass", 5s, {"WARNING " + P + "error processing batch => bad file"}},
      {"batch_size changes reach the runnable, not the open listing", [&](FakeUnits& u) {
         volume(u);
         u.listing = {ListingStep::batch, ListingStep::batch};
         // The three loads read 15, 20 and 25, yet each listing call is expected to ask for 15,
         // the size read in the turn that opened the listing.
         u.change_each_load = [](TurnPipeline& p) { p.batch_size += 5; };
       },
       true,
       CHECKS + " lock open list 15 batch | " + CHECKS + " list 15 batch | " + CHECKS + " list 15 finalize | end pass",
       5s, {FULL}},
      {"the interval read in the pass's last turn governs the wait", [](FakeUnits& u) {
         u.batches = {TurnBatchStatus::Continue};
         // The first turn reads 6 s and the second 7 s; the pass must leave the later value as its
         // wait.
         u.change_each_load = [](TurnPipeline& p) { p.sync_interval += 1s; };
       },
       true, CHECKS + " lock batch | " + CHECKS + " batch finalize | end pass", 7s, {BATCH, FULL}},
  };
  for (const Case& c : cases) {
    // Fresh units for each case keep recorded calls and scripted answers from leaking into the
    // next one.
    FakeUnits units;
    c.setup(units);
    PipelineWorkerState state = worker_state();
    // Where a case stops before an interval applies, as for a stop, a gone pipeline or the idle
    // check, an expected 7 s shows that run_pass left the earlier wait alone.
    state.wait = 7s;
    EXPECT_EQ(run_pass(units, state), c.goes_on) << c.what;
    // Comparing the joined record catches extra, missing and reordered calls alike.
    EXPECT_EQ(joined(units.calls), c.calls) << c.what;
    EXPECT_EQ(state.wait, c.wait) << c.what;
    EXPECT_EQ(units.lines, c.lines) << c.what;
  }
}

// The listing's batch size is fixed when the listing opens: a change reaches the next pass.
TEST(PipelineTurn, BatchSizeReachesTheListingNextPass) {
  FakeUnits units;
  units.pipeline.volume_source = true;
  // One batch makes a pass of two turns: the first runs it, the second finds the listing exhausted
  // and finalizes. That leaves the queue empty for the next pass.
  units.listing = {ListingStep::batch};
  PipelineWorkerState state = worker_state();
  ASSERT_TRUE(run_pass(units, state));
  // Only the second pass is compared, so the calls of the first are dropped.
  units.calls.clear();
  units.pipeline.batch_size = 25;
  units.listing = {ListingStep::batch};
  ASSERT_TRUE(run_pass(units, state));
  // The second pass locks and opens again, which is what lets the new size of 25 take effect.
  EXPECT_EQ(joined(units.calls), CHECKS + " lock open list 25 batch | " + CHECKS + " list 25 finalize | end pass");
}

// DEBUG1 lines are not even formatted when the server would not emit them.
TEST(PipelineTurn, QuietWithoutDebug1) {
  FakeUnits units;
  units.debug1 = false;
  // With DEBUG1 on, this pass would log one batch line and one full-iteration line.
  units.batches = {TurnBatchStatus::Continue};
  PipelineWorkerState state = worker_state();
  ASSERT_TRUE(run_pass(units, state));
  // A gone pipeline is also reported at DEBUG1, so the worker ends here without a line.
  units.load_failure = std::unexpected(LoadFailure{"gone", true});
  EXPECT_FALSE(run_pass(units, state));
  // The fake's log() does not filter, so an empty list proves that run_pass asked emits() before
  // each line.
  EXPECT_TRUE(units.lines.empty());
}

}  // namespace
