// Test-build entry points over the pipelines' volume access: whole reads, batched listings and
// batch reads, reached from SQL as the pipeline engine reaches them (as the current role).
#include "volumes/volumes.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "pg/srf.hpp"

extern "C" {
#include "utils/array.h"
#include "catalog/pg_type_d.h"
}

#include <thread>

namespace {

namespace volumes = ovra::volumes;

// A store whose reads and listing steps each take `delay` first: a slow remote store, for cancels.
class SlowStore final : public ovra::storage::ObjectStore {
 public:
  SlowStore(volumes::StoreHandle inner, std::chrono::milliseconds delay) : inner_(std::move(inner)), delay_(delay) {}
  // The delay comes before the forwarded read and blocks the calling thread for its full length.
  std::expected<std::string, ovra::storage::ObjectStoreError> get(const ovra::storage::Path& location) override {
    std::this_thread::sleep_for(delay_);
    return inner_->get(location);
  }
  // Delays like get() and hands the caller's budget on by reference, so whatever the inner store
  // does to it is seen by the caller.
  std::expected<std::string, ovra::storage::ObjectStoreError> get_within(const ovra::storage::Path& location,
                                                                         ovra::storage::ReadBudget& budget) override {
    std::this_thread::sleep_for(delay_);
    return inner_->get_within(location, budget);
  }
  // Writes and removals are forwarded without a delay; only reads and listing steps are slowed.
  std::expected<void, ovra::storage::ObjectStoreError> put(const ovra::storage::Path& location, std::string_view bytes) override {
    return inner_->put(location, bytes);
  }
  std::expected<void, ovra::storage::ObjectStoreError> remove(const ovra::storage::Path& location) override { return inner_->remove(location); }
  // Returns without sleeping itself; the wrapped stream sleeps in each next(). The call that
  // reports the end is delayed too: three objects at 50 ms take four calls, so at least 200 ms.
  std::unique_ptr<ovra::storage::ListStream> list(const std::optional<ovra::storage::Path>& prefix) override {
    struct Slow final : ovra::storage::ListStream {
      std::unique_ptr<ovra::storage::ListStream> inner;
      std::chrono::milliseconds delay;
      std::optional<ovra::storage::ListItem> next() override {
        std::this_thread::sleep_for(delay);
        return inner->next();
      }
    };
    auto slow = std::make_unique<Slow>();
    slow->inner = inner_->list(prefix);
    // The delay is copied into the stream, so its next() does not reach back into the SlowStore
    // for it.
    slow->delay = delay_;
    return slow;
  }
  std::string display() const override { return inner_->display(); }

 private:
  volumes::StoreHandle inner_;
  std::chrono::milliseconds delay_;
};

// Reads the two names of the volume from arguments 0 and 1, and a delay in milliseconds from the
// position `delay_arg`. A delay of zero or less returns the store unwrapped.
std::expected<volumes::StoreHandle, ovra::pg::ErrorValue> store_arg(FunctionCallInfo fcinfo, int delay_arg) {
  auto store = volumes::build_volume_object_store(ovra::pg::text_arg(fcinfo, 0), ovra::pg::text_arg(fcinfo, 1));
  if (!store) return std::unexpected(ovra::pg::ErrorValue(store.error()));
  auto delay = std::chrono::milliseconds(PG_GETARG_INT32(delay_arg));
  if (delay.count() > 0) return std::make_shared<SlowStore>(std::move(*store), delay);
  return std::move(*store);
}

// Opens the result set itself, so callers must deal with errors first and return
// Tuplestore::done() afterwards. Each file becomes one row without nulls, in the order of
// `contents`.
void put_contents(FunctionCallInfo fcinfo, const volumes::FileContents& contents) {
  ovra::pg::Tuplestore out(fcinfo);
  for (const auto& [name, bytes] : contents) {
    Datum values[] = {ovra::pg::text_datum(name), ovra::pg::text_datum(bytes)};
    const bool nulls[] = {false, false};
    out.put(values, nulls);
  }
}

}  // namespace

// read_all_volume_files: (name, content) in completion order.
OVRA_SQL_FUNCTION(ovra_test_volume_read_all) {
  auto contents = volumes::read_all_volume_files(ovra::pg::text_arg(fcinfo, 0), ovra::pg::text_arg(fcinfo, 1));
  if (!contents) return std::unexpected(ovra::pg::ErrorValue(contents.error()));
  put_contents(fcinfo, *contents);
  return ovra::pg::Tuplestore::done();
}

// VolumeListIterator over the volume: one row (batch number, entries, first key) per batch.
OVRA_SQL_FUNCTION(ovra_test_volume_list_batches) {
  auto store = store_arg(fcinfo, 3);
  if (!store) return std::unexpected(store.error());
  const std::int64_t batch_size = PG_GETARG_INT64(2);
  // Has to be tested before the cast to size_t below, where -1 would turn into the largest
  // possible size.
  if (batch_size < 0) return std::unexpected(ovra::pg::ErrorValue("batch_size must not be negative"));
  auto iterator = volumes::VolumeListIterator::create(std::move(*store));
  // Keeps just the entry count and first key of each batch. The rows are written after the loop,
  // so a listing that fails midway writes none.
  std::vector<std::pair<std::size_t, std::string>> batches;
  while (true) {
    auto batch = iterator.next_batch_blocking(static_cast<std::size_t>(batch_size));
    // Checked before the batch is looked at, so a pending cancel is raised as such and not hidden
    // behind an error of the batch.
    ovra::pg::check_for_interrupts();
    if (!batch) return std::unexpected(ovra::pg::ErrorValue(batch.error().to_string()));
    // The end of the listing is an empty optional and leaves the loop before front(), which needs
    // at least one entry.
    if (!*batch) break;
    batches.emplace_back((*batch)->entries.size(), (*batch)->entries.front().key);
  }
  ovra::pg::Tuplestore out(fcinfo);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // Batch numbers start at 1: batches of 2, 2 and 1 entries give rows 1, 2 and 3 with those
    // counts.
    Datum values[] = {Int32GetDatum(static_cast<int>(i + 1)), Int32GetDatum(static_cast<int>(batches[i].first)),
                      ovra::pg::text_datum(batches[i].second)};
    const bool nulls[] = {false, false, false};
    out.put(values, nulls);
  }
  return ovra::pg::Tuplestore::done();
}

// read_volume_files_batch over the volume's store with the given names.
OVRA_SQL_FUNCTION(ovra_test_volume_read_batch) {
  auto store = store_arg(fcinfo, 3);
  if (!store) return std::unexpected(store.error());
  std::vector<std::string> names;
  // Unpacking the array argument can raise a server ERROR, so this call and the deconstruction
  // below run inside pg::call.
  ArrayType* array = ovra::pg::call([&] { return DatumGetArrayTypeP(PG_GETARG_DATUM(2)); });
  Datum* elements = nullptr;
  bool* nulls = nullptr;
  int count = 0;
  ovra::pg::call([&] { deconstruct_array_builtin(array, TEXTOID, &elements, &nulls, &count); });
  // NULL elements are skipped, so {a,NULL,b} asks for two files. Each name is copied out of the
  // array into its own string.
  for (int i = 0; i < count; ++i)
    if (!nulls[i]) names.emplace_back(ovra::pg::varlena_view(elements[i]));
  auto contents = volumes::read_volume_files_batch(std::move(*store), std::move(names), {}, volumes::batch_read_bytes());
  // Comes before the result is examined, so that a cancel during the read takes precedence over
  // the error it may have caused.
  ovra::pg::check_for_interrupts();
  if (!contents) return std::unexpected(ovra::pg::ErrorValue(contents.error().to_string()));
  put_contents(fcinfo, *contents);
  return ovra::pg::Tuplestore::done();
}
