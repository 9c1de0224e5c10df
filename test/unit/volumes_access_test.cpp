// The batched listing and the bounded-concurrency reads of volumes, over a store double that
// scripts its listing, delays its reads and counts them.
#include "volumes/access.hpp"

#include "runtime/threading/io_runtimes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ovra::storage::ListItem;
using ovra::storage::ListStream;
using ovra::storage::ObjectMeta;
using ovra::storage::ObjectStoreError;
using ovra::storage::Path;
using namespace ovra::volumes;

// An empty location bypasses the parser and uses a default Path. Other locations are dereferenced
// without a check, so the tests must pass ones that parse.
ObjectMeta meta(const std::string& location, std::uint64_t size) {
  return ObjectMeta{location.empty() ? Path() : *Path::parse(location), std::chrono::system_clock::time_point{}, size, {}, {}};
}

// Waits for `ready` at most a few seconds: a guard against a hang, never an assertion on time.
bool wait_until(const std::function<bool()>& ready) {
  auto until = std::chrono::steady_clock::now() + 10s;
  // The condition is tried before the clock, so one that already holds returns true at once. A
  // timeout returns false and leaves it to the caller to fail.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The maps and hooks are plain members without a lock, though get runs on many threads at once. A
// test has to fill them before it starts a read and leave them alone while reads run; the counters
// are atomic because the threads do change those.
class DoubleStore final : public ovra::storage::ObjectStore {
 public:
  std::map<std::string, std::string> objects;
  std::vector<ListItem> listing;
  // Runs inside each read, on a runtime thread, with the read's sequence number (from 1).
  std::function<void(const std::string& key, int sequence)> during_read;
  // Runs at each step of a listing, with the step's number (from 1).
  std::function<void(std::size_t step)> during_pull;

  std::atomic<int> reads{0}, in_flight{0}, max_in_flight{0}, finished{0};
  std::atomic<std::size_t> pulls{0};

  std::expected<std::string, ObjectStoreError> get(const Path& location) override {
    int sequence = ++reads;
    int now = ++in_flight;
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, and the loop
    // ends once the stored maximum is at least now. If threads with 3 and 5 race, 3 can't
    // overwrite 5.
    for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    // The hook runs while the read counts as in flight, so a hook that sleeps or waits keeps its
    // place occupied. The count drops after the hook returns, which lets a test wait for zero
    // before the locals its hook refers to go away.
    if (during_read) during_read(location.as_string(), sequence);
    --in_flight;
    ++finished;
    auto it = objects.find(location.as_string());
    if (it == objects.end()) return std::unexpected(ObjectStoreError::not_found(location.as_string(), "no such object"));
    return it->second;
  }
  std::expected<void, ObjectStoreError> put(const Path&, std::string_view) override { return {}; }
  std::expected<void, ObjectStoreError> remove(const Path&) override { return {}; }
  // The prefix is ignored: every listing walks the whole scripted list.
  std::unique_ptr<ListStream> list(const std::optional<Path>&) override { return std::make_unique<Counting>(*this); }
  std::string display() const override { return "Double"; }

 private:
  // Takes its own copy of the listing when it is created, so a test may script a new listing
  // without disturbing a stream already open. It refers to the store for the counter and the hook,
  // so the store has to outlive it.
  class Counting final : public ListStream {
   public:
    explicit Counting(DoubleStore& store) : items_(store.listing), store_(store) {}
    std::optional<ListItem> next() override {
      // The step is counted before the end is checked, so the pull that finds nothing left counts
      // too. The counter belongs to the store and adds up over all its listings.
      std::size_t step = ++store_.pulls;
      if (store_.during_pull) store_.during_pull(step);
      if (at_ >= items_.size()) return std::nullopt;
      return items_[at_++];
    }

   private:
    std::vector<ListItem> items_;
    std::size_t at_ = 0;
    DoubleStore& store_;
  };
};

// Sizes start at 1 because objects of size zero are left out of a listing. Object f2499 therefore
// has size 2500.
std::shared_ptr<DoubleStore> store_listing(std::size_t objects) {
  auto store = std::make_shared<DoubleStore>();
  for (std::size_t i = 0; i < objects; ++i) store->listing.push_back(meta("f" + std::to_string(i), 1 + i));
  return store;
}

// Fills the objects for reading and leaves the listing empty; the names match those that names()
// gives.
std::shared_ptr<DoubleStore> store_with_files(std::size_t files) {
  auto store = std::make_shared<DoubleStore>();
  for (std::size_t i = 0; i < files; ++i) store->objects["f" + std::to_string(i)] = "content " + std::to_string(i);
  return store;
}

std::vector<std::string> names(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

TEST(VolumeListIterator, BatchesFillUpToTheirSizeInListingOrder) {
  // The rows cover a short last batch, an exact multiple that must not end in an empty batch (20
  // by 10), a huge batch size, and an empty store.
  struct Case {
    std::size_t objects;
    std::size_t batch_size;
    std::vector<std::size_t> batches;
  };
  for (const Case& c : {Case{2500, 1000, {1000, 1000, 500}}, Case{20, 10, {10, 10}}, Case{3, INT_MAX, {3}}, Case{0, 5, {}}}) {
    SCOPED_TRACE(std::to_string(c.objects) + " objects, batch size " + std::to_string(c.batch_size));
    auto store = store_listing(c.objects);
    auto iterator = VolumeListIterator::create(store);
    // The counter runs on across batches, so an entry lost or repeated at a batch boundary shows
    // up as a wrong key.
    std::size_t next_key = 0;
    for (std::size_t expected : c.batches) {
      auto batch = iterator.next_batch_blocking(c.batch_size);
      ASSERT_TRUE(batch.has_value());
      // The result has two layers: the outer one tells an error from success, the inner one a
      // batch from the end of the listing.
      ASSERT_TRUE(batch->has_value());
      ASSERT_EQ((*batch)->entries.size(), expected);
      // The listing is pulled lazily: a full batch stops pulling.
      if (next_key == 0 && expected == c.batch_size) {
        // Compared for the first batch alone, when the pulls so far belong to that batch. No
        // object here is skipped, so one pull gives one entry.
        EXPECT_EQ(store->pulls.load(), expected);
      }
      // A batch never reserves more than the bounded room, however large the size asked for.
      EXPECT_LE((*batch)->entries.capacity(), std::max(expected, max_reserved_entries));
      for (const auto& entry : (*batch)->entries) EXPECT_EQ(entry.key, "f" + std::to_string(next_key++));
    }
    // Asking twice after the end checks that the end is lasting and not reported just once.
    for (int again = 0; again < 2; ++again) {
      auto none = iterator.next_batch_blocking(c.batch_size);
      ASSERT_TRUE(none.has_value());
      EXPECT_FALSE(none->has_value());
    }
    EXPECT_TRUE(iterator.exhausted());
  }
}

TEST(VolumeListIterator, CollectAllGathersEveryEntryInOrder) {
  auto store = store_listing(2500);
  auto all = VolumeListIterator::create(store).collect_all_blocking();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2500u);
  EXPECT_EQ(all->front().key, "f0");
  EXPECT_EQ(all->back().key, "f2499");
  // The size of the last entry shows that the metadata stays with its own key.
  EXPECT_EQ(all->back().meta.size, 2500u);
}

TEST(VolumeListIterator, EmptyObjectsAndEmptyLocationsAreNeverListed) {
  auto store = std::make_shared<DoubleStore>();
  store->listing = {meta("dir/", 0), meta("a", 3), meta("", 7), meta("empty", 0), meta("b/c", 1)};
  // Skipped objects do not use up room in the batch. A size of 2 passes over "dir/", the empty
  // location and "empty" to collect "a" and "b/c".
  auto batch = VolumeListIterator::create(store).next_batch_blocking(2);
  ASSERT_TRUE(batch && *batch);
  ASSERT_EQ((*batch)->entries.size(), 2u);
  EXPECT_EQ((*batch)->entries[0].key, "a");
  EXPECT_EQ((*batch)->entries[1].key, "b/c");

  store->listing = {meta("x/", 0), meta("", 4), meta("y", 0)};
  auto none = VolumeListIterator::create(store).next_batch_blocking(10);
  ASSERT_TRUE(none.has_value());
  // When everything is skipped the answer is the end of the listing, not a batch with no entries.
  EXPECT_FALSE(none->has_value());
}

TEST(VolumeListIterator, AListingErrorEndsTheListingAndDiscardsItsBatch) {
  auto store = std::make_shared<DoubleStore>();
  // The error sits between good items. "a" and "b" were already gathered and are dropped with the
  // batch, and "c" is never delivered because the next call reports the end.
  store->listing = {meta("a", 1), meta("b", 1), std::unexpected(ObjectStoreError::generic("Double", "page failed")), meta("c", 1)};
  auto iterator = VolumeListIterator::create(store);
  auto failed = iterator.next_batch_blocking(10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Generic Double error: page failed");
  auto after = iterator.next_batch_blocking(10);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  // Batch size 0 is refused whatever the state, and leaves the iterator as it was.
  EXPECT_THROW((void)iterator.next_batch_blocking(0), std::invalid_argument);
  // A size of zero is a caller's mistake and is thrown, unlike store failures, which come back as
  // values. A fresh iterator refuses it as well as an ended one.
  EXPECT_THROW((void)VolumeListIterator::create(store_listing(3)).next_batch_blocking(0), std::invalid_argument);

  // Collecting everything fails as a whole too, instead of returning the two entries found before
  // the error.
  auto collected = VolumeListIterator::create(store).collect_all_blocking();
  ASSERT_FALSE(collected.has_value());
}

TEST(VolumeListIterator, AStopEndsTheListingAsAFailure) {
  auto store = store_listing(100);
  std::stop_source stop;
  // The stop is requested from inside the fifth pull, so the moment it arrives does not depend on
  // timing.
  store->during_pull = [&stop](std::size_t step) {
    if (step == 5) stop.request_stop();
  };
  auto iterator = VolumeListIterator::create(store);
  auto stopped = iterator.next_batch_blocking(1000, stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().to_string(), canceled_error().to_string());
  // Exactly five pulls: the stop is noticed before a sixth one starts, and the entries gathered so
  // far are not returned.
  EXPECT_EQ(store->pulls.load(), 5u);
  // This call passes no stop token and still gets the end, so the stop has closed the iterator
  // itself.
  auto after = iterator.next_batch_blocking(1000);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

class VolumeReads : public ::testing::Test {
 protected:
  // Enough runtime threads that only the reader's own bound limits the reads in flight.
  static void SetUpTestSuite() { ovra::runtime::threading::set_effective_io_thread_limit(64); }
  static void TearDownTestSuite() { ovra::runtime::threading::set_effective_io_thread_limit(0); }
};

TEST_F(VolumeReads, AtMostFiftyInFlightRefilledAsReadsComplete) {
  auto store = store_with_files(1000);
  // Holds what f0 saw: true if a 51st read began while f0 was still running. Reading in closed
  // groups of 50 would leave f0 waiting until its timeout and this false.
  std::atomic<bool> refilled_while_first_ran{false};
  store->during_read = [&](const std::string& key, int sequence) {
    // The first wave meets before any of it completes, so the bound is reached if it is allowed.
    if (sequence <= 50) wait_until([&] { return store->max_in_flight.load() >= 50; });
    // One read of the first wave stays until a read past the first 50 has started.
    if (key == "f0") refilled_while_first_ran = wait_until([&] { return store->reads.load() > 50; });
  };
  auto contents = read_volume_files_batch(store, names(1000));
  ASSERT_TRUE(contents.has_value());
  // The exact number checks both directions: more than 50 would break the bound, and fewer would
  // mean that the reader does not use all it is allowed.
  EXPECT_EQ(store->max_in_flight.load(), 50);
  EXPECT_TRUE(refilled_while_first_ran.load());
  ASSERT_EQ(contents->size(), 1000u);
  // Contents are looked up by name, so the test does not rely on the order in which reads finish.
  std::map<std::string, std::string> by_name(contents->begin(), contents->end());
  EXPECT_EQ(by_name.size(), 1000u);
  EXPECT_EQ(by_name["f999"], "content 999");
}

TEST_F(VolumeReads, OneMissingObjectGivesOnlyTheErrorWhateverTheCompletionOrder) {
  struct Case {
    const char* order;
    std::size_t missing;
    std::chrono::milliseconds missing_delay, others_delay;
  };
  // With 120 files the list is longer than the 50 reads allowed at once. The missing file is tried
  // in the first group (0), at the very end (119) and at a place reached through refilling (75),
  // with delays that change which read finishes first.
  for (const Case& c : {Case{"missing completes first", 0, 0ms, 2ms}, Case{"missing completes last", 119, 30ms, 0ms},
                        Case{"missing midway, refilled", 75, 0ms, 1ms}}) {
    SCOPED_TRACE(c.order);
    auto store = store_with_files(120);
    std::string missing = "f" + std::to_string(c.missing);
    store->objects.erase(missing);
    // Captured by value, because reads may still be running after the batch has returned its
    // error, when references to the loop's locals could outlive them.
    store->during_read = [missing, c](const std::string& key, int) {
      std::this_thread::sleep_for(key == missing ? c.missing_delay : c.others_delay);
    };
    auto contents = read_volume_files_batch(store, names(120));
    ASSERT_FALSE(contents.has_value());
    EXPECT_EQ(contents.error().to_string(), "Object at location " + missing + " not found: no such object");
    // Waits for the remaining reads before the next round, so they do not occupy the shared
    // runtime threads during it.
    ASSERT_TRUE(wait_until([&] { return store->in_flight.load() == 0; }));
  }
}

TEST_F(VolumeReads, NamesAreReadAsGivenRepeatedOnesTwiceInvalidOnesRefused) {
  auto store = store_with_files(1);
  // "/f0/" and "f0" name the same object, but each result keeps the name as it was given. The two
  // entries lead to two reads, with no merging of repeats.
  auto contents = read_volume_files_batch(store, {"f0", "/f0/"});
  ASSERT_TRUE(contents.has_value());
  std::map<std::string, std::string> by_name(contents->begin(), contents->end());
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{{"f0", "content 0"}, {"/f0/", "content 0"}}));
  EXPECT_EQ(store->reads.load(), 2);

  // An empty list of names is a success with no contents, not an error.
  auto empty = read_volume_files_batch(store, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Malformed names are thrown as exceptions, while a missing object is returned as an error. One
  // bad name refuses the whole batch, even with a good one before it.
  for (const char* bad : {"a//b", "a/../b", "x\ty"}) {
    try {
      (void)read_volume_files_batch(store, {"f0", bad});
      ADD_FAILURE() << bad << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("Invalid object name")) << e.what();
    }
  }
}

TEST_F(VolumeReads, AStopEndsTheBatchWithoutWaitingForReadsInFlight) {
  auto store = store_with_files(200);
  std::stop_source stop;
  std::atomic<bool> release{false};
  // The fifth read requests the stop and then hangs like the others. No read can finish before
  // release is set, so a batch call that waited for its reads would be held until the hooks time
  // out.
  store->during_read = [&](const std::string&, int sequence) {
    if (sequence == 5) stop.request_stop();
    wait_until([&] { return release.load(); });
  };
  auto contents = read_volume_files_batch(store, names(200), stop.get_token());
  // Back while reads still hang in the store: their outcome is dropped, not waited for.
  int still_reading = store->in_flight.load();
  // Released before the assertions, because a failed one leaves the test at once and the hanging
  // hooks would still refer to its locals. The number still reading is taken first, as it may fall
  // to zero right after this.
  release = true;
  ASSERT_FALSE(contents.has_value());
  EXPECT_EQ(contents.error().to_string(), canceled_error().to_string());
  EXPECT_GT(still_reading, 0);
  // Lets the hooks finish while stop, release and the store are still alive.
  ASSERT_TRUE(wait_until([&] { return store->in_flight.load() == 0; }));
  // Nothing was started after the stop.
  EXPECT_LE(store->reads.load(), 50);
}

TEST(VolumeAccess, FullReadsAreBoundedByTheListedSizes) {
  // Builds entries from sizes alone; the check adds up the listed sizes and reads nothing from a
  // store.
  auto entries = [](std::vector<std::uint64_t> sizes) {
    std::vector<ListEntry> out;
    for (auto size : sizes) out.push_back(ListEntry{"k", meta("k", size)});
    return out;
  };
  // The limit is inclusive: 2^30 + 2^30 is exactly 2 GiB and passes, and a single byte more is
  // refused.
  EXPECT_EQ(check_full_read_size("s.v", entries({1u << 30, 1u << 30})), std::nullopt);
  EXPECT_EQ(check_full_read_size("s.v", entries({1u << 30, (1u << 30) + 1})),
            "volume s.v holds 2147483649 bytes, more than one full read may hold (2 GiB); process it in batches");
  // The sum must stop at the largest 64-bit value. Plain addition would wrap UINT64_MAX + 5 round
  // to 4, and the volume would pass as tiny.
  EXPECT_EQ(check_full_read_size("s.v", entries({UINT64_MAX, 5})),
            "volume s.v holds 18446744073709551615 bytes, more than one full read may hold (2 GiB); process it in batches");
}

TEST(VolumeListIterator, AWholeListingStopsAtItsLimits) {
  struct Case {
    std::size_t objects;
    ListingLimits limits;
    bool passes;
  };
  // The bytes counted for an entry are the struct plus its name twice, as the entry's key and as
  // the location in its metadata. For "f0" that adds 4 to the struct's size.
  const std::uint64_t per_entry = sizeof(ListEntry) + 2 * std::string("f0").size();
  // Both limits are inclusive: 2500 entries pass a limit of 2500 and one more does not, and ten
  // entries fit room for ten but not for nine.
  for (const Case& c : {Case{2500, {2500, UINT64_MAX}, true}, Case{2501, {2500, UINT64_MAX}, false},
                        Case{10, {100, 10 * per_entry}, true}, Case{10, {100, 9 * per_entry}, false}}) {
    SCOPED_TRACE(std::to_string(c.objects) + " objects, " + std::to_string(c.limits.entries) + " entries, " +
                 std::to_string(c.limits.bytes) + " bytes");
    auto store = std::make_shared<DoubleStore>();
    // The remainder keeps the names at two characters, f0 to f9, so every entry weighs the same.
    // Names repeat, and the listing does not merge them.
    for (std::size_t i = 0; i < c.objects; ++i) store->listing.push_back(meta("f" + std::to_string(i % 10), 1));
    auto iterator = VolumeListIterator::create(store);
    auto all = iterator.collect_all_blocking({}, c.limits);
    ASSERT_EQ(all.has_value(), c.passes);
    if (!c.passes) {
      EXPECT_NE(all.error().to_string().find("the listing passes the limit of"), std::string::npos);
      // Passing a limit ends the iterator, as an error or a stop does, so the caller can't carry
      // on from the middle of the listing.
      EXPECT_TRUE(iterator.exhausted());
    }
  }
}

TEST(VolumeAccess, ABatchReadCountsTheBytesReadNotTheSizesListed) {
  auto store = std::make_shared<DoubleStore>();
  // The store has objects but no listing, so the limit can be applied only to what is actually
  // read. The two files hold 600 + 600 = 1200 bytes against a limit of 1000.
  store->objects["a"] = std::string(600, 'a');
  store->objects["b"] = std::string(600, 'b');
  auto both = read_volume_files_batch(store, {"a", "b"}, {}, 1000);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().to_string(),
            "Generic volume error: the files read together hold more than the 1000 bytes one batch may hold; read fewer at a time");
  // One of the same files fits alone, so it was the sum that failed and not the size of a single
  // file.
  auto one = read_volume_files_batch(store, {"a"}, {}, 1000);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
}

TEST(VolumeAccess, LastModifiedShowsTheFewestExactFractionDigits) {
  using namespace std::chrono;
  const sys_days day = 2024y / May / 1;
  // A whole second as the base, so the digits after the point come from the fraction in each row
  // alone.
  const auto base = day + 12h + 34min + 56s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // Fraction digits come in groups of three: none, 3, 6 or 9, whichever is the shortest that stays
  // exact. Zeros inside the group are kept, so 250ms shows .250 and 1500us shows .001500.
  for (const Case& c : {Case{0ns, "2024-05-01 12:34:56 UTC"}, Case{250ms, "2024-05-01 12:34:56.250 UTC"},
                        Case{1500us, "2024-05-01 12:34:56.001500 UTC"}, Case{1ns, "2024-05-01 12:34:56.000000001 UTC"},
                        Case{123456789ns, "2024-05-01 12:34:56.123456789 UTC"}})
    EXPECT_EQ(format_last_modified(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
  // The epoch shows that month, day and time are padded to two digits and that a zero time is
  // printed like any other.
  EXPECT_EQ(format_last_modified(system_clock::time_point(sys_days(1970y / January / 1))), "1970-01-01 00:00:00 UTC");
}

}  // namespace
