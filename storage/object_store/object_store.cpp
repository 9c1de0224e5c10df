// The in-memory listing stream and the read budget.
#include "storage/object_store/object_store.hpp"

#include <format>

namespace ovra::storage {

// Comparing with limit_ - bytes avoids overflow in a sum, and the first test keeps that difference
// from wrapping. With limit 100 and 70 used, 30 fits and 31 is refused.
bool ReadBudget::charge(std::uint64_t bytes) noexcept {
  std::uint64_t used = used_.load();
  do {
    if (bytes > limit_ || used > limit_ - bytes) {
      refused_.store(true);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

std::expected<std::string, ObjectStoreError> ObjectStore::get_within(const Path& location, ReadBudget& budget) {
  auto bytes = get(location);
  // A failed get charges nothing.
  if (bytes && !budget.charge(bytes->size()))
    return std::unexpected(ObjectStoreError::generic(display(), std::format("reading {} passes the limit of {} bytes the reads share",
                                                                            location.as_string(), budget.limit())));
  return bytes;
}

std::optional<ListItem> VectorListStream::next() {
  if (at_ >= items_.size()) return std::nullopt;
  return std::move(items_[at_++]);
}

}  // namespace ovra::storage
