// The batched listing and the bounded-concurrency reads of volumes.
#include "volumes/access.hpp"

#include "runtime/host/hooks.hpp"
#include "runtime/threading/io_runtimes.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <format>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace ovra::volumes {

using storage::ObjectStoreError;

// A stopped listing and a stopped batch read both end in this same error, so callers need to
// recognise only one.
storage::ObjectStoreError canceled_error() { return ObjectStoreError::generic("volume", "the operation was canceled"); }

VolumeListIterator VolumeListIterator::create(StoreHandle store) {
  // The stream keeps what it needs of the store; the handle goes when this returns.
  return VolumeListIterator(store->list(std::nullopt));
}

// Pulls objects one at a time until the batch is full, the listing ends or fails, or `stop` is
// raised; a failure or a stop drops what this batch had gathered. Of 2000 files taken 1000 at a
// time, the second batch returns full with exhausted_ still false, and a third call finds the end.
// Of 1500, the second call returns 500 entries and has already set exhausted_.
std::expected<std::optional<ListBatch>, ObjectStoreError> VolumeListIterator::next_batch_async(std::size_t batch_size,
                                                                                                std::stop_token stop) {
  if (!stream_) return std::nullopt;  // exhausted: the stream is gone
  ListBatch batch;
  // A huge batch size that the listing never fills must not reserve its room up front.
  batch.entries.reserve(std::min(batch_size, max_reserved_entries));
  while (true) {
    // The stop is looked at between objects; this check does not interrupt a next() that is
    // already waiting.
    if (stop.stop_requested()) {
      exhausted_ = true;
      return std::unexpected(canceled_error());
    }
    // No item means the listing has ended, an item holding an error means it failed, and otherwise
    // the item is an object.
    auto item = stream_->next();
    if (!item) {
      exhausted_ = true;
      stream_.reset();  // closes whatever the listing still holds open
      if (batch.entries.empty()) return std::nullopt;
      return batch;
    }
    if (!*item) {
      exhausted_ = true;
      stream_.reset();
      return std::unexpected(std::move(item->error()));
    }
    storage::ObjectMeta& meta = **item;
    // Directory markers and other empty objects are no files of the volume.
    if (meta.location.empty() || meta.size == 0) continue;
    // The key is copied while meta still holds its location, because the next line moves meta
    // away.
    std::string key = meta.location.as_string();
    batch.entries.push_back(ListEntry{std::move(key), std::move(meta)});
    // The size is compared after a push, so a batch size of 0 would never match and the batch
    // would grow to the whole listing; next_batch_blocking refuses 0 for that reason.
    if (batch.entries.size() == batch_size) return batch;
  }
}

std::expected<std::optional<ListBatch>, ObjectStoreError> VolumeListIterator::next_batch_blocking(std::size_t batch_size,
                                                                                                   std::stop_token caller) {
  if (batch_size == 0) throw std::invalid_argument("batch_size must be greater than 0");
  // A failure or a stop sets exhausted_ too, so the call after an error answers nullopt, just like
  // a normal end. The error itself is the only sign that the listing is incomplete.
  if (exhausted_) return std::nullopt;
  auto runtime = runtime::threading::GLOBAL_VOLUME_RUNTIME().get();
  return runtime->block_on(caller, [this, batch_size](std::stop_token stop) { return next_batch_async(batch_size, stop); });
}

std::expected<std::vector<ListEntry>, ObjectStoreError> VolumeListIterator::collect_all_blocking(std::stop_token caller,
                                                                                                   ListingLimits limits) {
  std::vector<ListEntry> all;
  std::uint64_t bytes = 0;
  while (true) {
    auto batch = next_batch_blocking(collect_batch_size, caller);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (!*batch) return all;
    // The key counts twice because entry.key is a copy of the location that entry.meta also holds.
    for (const ListEntry& entry : (*batch)->entries)
      bytes += sizeof(ListEntry) + 2 * entry.key.size() + entry.meta.e_tag.value_or("").size() + entry.meta.version.value_or("").size();
    // Checked before the batch joins `all`, so `all` never passes the limits. Reaching a limit
    // exactly is allowed: by default 1,000,000 entries pass and one more fails the call.
    if (all.size() + (*batch)->entries.size() > limits.entries || bytes > limits.bytes) {
      stream_.reset();
      exhausted_ = true;
      return std::unexpected(ObjectStoreError::generic(
          "volume", std::format("the listing passes the limit of {} entries or {} bytes that one listing may hold", limits.entries,
                                limits.bytes)));
    }
    std::ranges::move((*batch)->entries, std::back_inserter(all));
  }
}

namespace {

using ReadOutcome = std::expected<std::string, ObjectStoreError>;

// What the reads share with the caller. Reads own a reference, so a caller that left early (a
// failure, a stop) leaves them nothing dangling; they see `abandoned` and skip or drop their work.
struct ReadState {
  explicit ReadState(std::uint64_t max_bytes) : budget(max_bytes) {}
  std::mutex mutex;
  std::condition_variable completed;
  // Reads complete in any order, so each outcome carries its index into the caller's names.
  // Guarded by `mutex`.
  std::deque<std::pair<std::size_t, ReadOutcome>> done;
  // Written under `mutex`, but atomic because run_read first reads it without the lock.
  std::atomic<bool> abandoned{false};
  storage::ReadBudget budget;  // what the batch's bodies may hold together
};

void run_read(const std::shared_ptr<ReadState>& state, const StoreHandle& store, const storage::Path& path, std::size_t index) {
  if (state->abandoned.load()) return;
  // An exception becomes an outcome like any other failure, because the waiting loop counts on one
  // entry in `done` for each read it started.
  ReadOutcome outcome = [&]() -> ReadOutcome {
    try {
      return store->get_within(path, state->budget);
    } catch (const std::exception& e) {
      return std::unexpected(ObjectStoreError::generic(store->display(), e.what()));
    }
  }();
  {
    std::lock_guard lock(state->mutex);
    // Asked again under the mutex that Abandon holds while it sets the flag and clears `done`: an
    // outcome is either queued before the clearing or dropped here, never left behind.
    if (state->abandoned.load()) return;
    state->done.emplace_back(index, std::move(outcome));
  }
  state->completed.notify_one();
}

}  // namespace

std::expected<FileContents, ObjectStoreError> read_volume_files_batch(StoreHandle store, std::vector<std::string> names,
                                                                      std::stop_token caller, std::uint64_t max_bytes) {
  FileContents out;
  if (names.empty()) return out;
  auto runtime = runtime::threading::GLOBAL_VOLUME_RUNTIME().get();
  auto state = std::make_shared<ReadState>(max_bytes);
  // However the call ends, reads not yet begun are skipped and late outcomes dropped.
  struct Abandon {
    // A plain reference is enough, since `state` is declared before this guard and so outlives it.
    ReadState& state;
    ~Abandon() {
      std::lock_guard lock(state.mutex);
      state.abandoned = true;
      state.done.clear();
    }
  } abandon{*state};

  std::size_t next = 0;
  std::size_t in_flight = 0;
  // A name is parsed only when its turn comes, so a bad 60th name throws after ten reads have
  // completed; Abandon then deals with those still running.
  auto start_next = [&] {
    auto path = storage::Path::parse(names[next]);
    if (!path) throw std::runtime_error("Invalid object name: " + path.error().to_string());
    // The task holds its own copies of the state and the store handle because it may outlive this
    // call.
    runtime->spawn([state, store, path = std::move(*path), index = next] { run_read(state, store, path, index); });
    ++next;
    ++in_flight;
  };
  while (next < names.size() && in_flight < max_reads_in_flight) start_next();

  // The caller's thread waits here, polling for a stop, while the runtime's threads read.
  std::stop_callback wake(caller, [&state] { state->completed.notify_all(); });
  // With 120 names, 50 reads start at once, the first 70 successes each start another, and the
  // last 50 only bring in_flight down to 0.
  while (in_flight > 0) {
    std::optional<std::pair<std::size_t, ReadOutcome>> finished;
    {
      std::unique_lock lock(state->mutex);
      // The wait is capped at 10 ms because the host's cancel has to be asked for and nothing here
      // notifies `completed` of it.
      if (state->done.empty()) state->completed.wait_for(lock, std::chrono::milliseconds(10));
      if (!state->done.empty()) {
        finished.emplace(std::move(state->done.front()));
        state->done.pop_front();
      }
    }
    if (caller.stop_requested() || runtime::host::cancel::is_canceled()) {
      runtime::host::log::flush_deferred();
      return std::unexpected(canceled_error());
    }
    if (!finished) continue;
    --in_flight;
    if (!finished->second) {
      runtime::host::log::flush_deferred();
      // Once the budget is spent, the limit is reported in place of the read's own error.
      if (state->budget.spent())
        return std::unexpected(ObjectStoreError::generic(
            "volume", std::format("the files read together hold more than the {} bytes one batch may hold; read fewer at a time",
                                  max_bytes)));
      return std::unexpected(std::move(finished->second.error()));
    }
    out.emplace_back(names[finished->first], std::move(*finished->second));
    if (next < names.size()) start_next();
  }
  runtime::host::log::flush_deferred();
  return out;
}

std::optional<std::string> check_full_read_size(std::string_view volume, const std::vector<ListEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    // The sum stays at the largest 64-bit value instead of wrapping, since a wrapped total could
    // look small enough to pass. Exactly 2 GiB (2,147,483,648 bytes) is still accepted.
    total = entry.meta.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : total + entry.meta.size;
  }
  if (total <= max_full_read_bytes) return std::nullopt;
  return std::format("volume {} holds {} bytes, more than one full read may hold (2 GiB); process it in batches", volume, total);
}

std::string format_last_modified(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 1969-12-31 23:59:59.
  auto day = floor<days>(ns);
  year_month_day date{day};
  hh_mm_ss clock{ns - day};
  std::string out = std::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count());
  auto fraction = clock.subseconds().count();
  // The coarsest exact unit wins: 250,000,000 ns prints .250, 250,500,000 ns prints .250500 and 1
  // ns prints .000000001.
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0)
      out += std::format(".{:03}", fraction / 1'000'000);
    else if (fraction % 1'000 == 0)
      out += std::format(".{:06}", fraction / 1'000);
    else
      out += std::format(".{:09}", fraction);
  }
  out += " UTC";
  return out;
}

}  // namespace ovra::volumes
