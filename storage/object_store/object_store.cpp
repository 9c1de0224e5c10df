// The in-memory listing stream.
#include "storage/object_store/object_store.hpp"

namespace ovra::storage {

std::optional<ListItem> VectorListStream::next() {
  if (at_ >= items_.size()) return std::nullopt;
  return std::move(items_[at_++]);
}

}  // namespace ovra::storage
