// Bulk access to a volume's store, server-free: the batched listing that the background worker
// keeps across transactions, and the bounded-concurrency reads of many files. Everything blocks the
// calling thread while GLOBAL_VOLUME_RUNTIME carries the store's I/O.
#pragma once

#include "storage/object_store/object_store.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace ovra::volumes {

using StoreHandle = std::shared_ptr<storage::ObjectStore>;

struct ListEntry {
  std::string key;  // the object's location, relative to the volume's root
  storage::ObjectMeta meta;
};

// One to batch-size entries, in the store's listing order.
struct ListBatch {
  std::vector<ListEntry> entries;
};

// Pairs of (name as the caller gave it, whole content), in the order the reads completed.
using FileContents = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t max_reads_in_flight = 50;
inline constexpr std::size_t collect_batch_size = 1000;
// What a batch reserves before it is filled, however large the batch size asked for.
inline constexpr std::size_t max_reserved_entries = 1000;
// The most that one whole-volume read may hold in memory.
inline constexpr std::uint64_t max_full_read_bytes = std::uint64_t{2} << 30;
// The most that the files of one batch read may hold together, counted as their bodies arrive: the
// sizes a listing gives are only what the service claims.
inline constexpr std::uint64_t max_batch_read_bytes = max_full_read_bytes;

// What one whole listing may hold: a service that hands out a new page token on every page would
// otherwise grow it without end.
struct ListingLimits {
  std::size_t entries = 1'000'000;
  std::uint64_t bytes = std::uint64_t{256} << 20;  // keys, tags and versions with each entry's own size
};

// A listing of one volume handed out batch by batch. It owns only the listing stream (no server
// resource, not even the store handle), so it may outlive the transaction that created it.
class VolumeListIterator {
 public:
  // Starts a recursive listing of the whole store; entries are pulled only as batches are asked for.
  static VolumeListIterator create(StoreHandle store);

  VolumeListIterator(VolumeListIterator&&) noexcept = default;
  VolumeListIterator& operator=(VolumeListIterator&&) noexcept = default;
  VolumeListIterator(const VolumeListIterator&) = delete;
  VolumeListIterator& operator=(const VolumeListIterator&) = delete;

  // One batch, pulled on the calling thread; `stop` ends the pull as a failed listing.
  std::expected<std::optional<ListBatch>, storage::ObjectStoreError> next_batch_async(std::size_t batch_size, std::stop_token stop);
  // The same on the volume runtime. A batch size of 0 throws std::invalid_argument, whatever the
  // state; an exhausted iterator answers no batch without touching the runtime.
  std::expected<std::optional<ListBatch>, storage::ObjectStoreError> next_batch_blocking(std::size_t batch_size,
                                                                                         std::stop_token caller = {});
  // Every remaining entry, gathered 1000 at a time; an error discards them all, and so does a listing
  // that passes `limits`.
  std::expected<std::vector<ListEntry>, storage::ObjectStoreError> collect_all_blocking(std::stop_token caller = {},
                                                                                        ListingLimits limits = {});

  bool exhausted() const noexcept { return exhausted_; }

 private:
  explicit VolumeListIterator(std::unique_ptr<storage::ListStream> stream) : stream_(std::move(stream)) {}

  std::unique_ptr<storage::ListStream> stream_;
  bool exhausted_ = false;
};

// Reads every named object, at most 50 at a time, starting the next as one completes, while the
// bodies read (those gathered and those arriving) stay within `max_bytes` together. The first failure
// (or a stop of `caller`, or the host's cancel) ends the call at once: reads still in flight finish on
// their own and their outcome is dropped; nothing gathered is returned. A name that is no object path
// throws std::runtime_error "Invalid object name: ...". A name given twice is read twice.
std::expected<FileContents, storage::ObjectStoreError> read_volume_files_batch(StoreHandle store, std::vector<std::string> names,
                                                                               std::stop_token caller = {},
                                                                               std::uint64_t max_bytes = max_batch_read_bytes);

// The refusal of a whole-volume read whose listed sizes exceed max_full_read_bytes; none otherwise.
std::optional<std::string> check_full_read_size(std::string_view volume, const std::vector<ListEntry>& entries);

// The error a stopped listing or read ends with.
storage::ObjectStoreError canceled_error();

// "2024-05-01 12:34:56 UTC", with ".250" (3, 6 or 9 digits, the fewest exact) for a fraction.
std::string format_last_modified(std::chrono::system_clock::time_point time);

}  // namespace ovra::volumes
