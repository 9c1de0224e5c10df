// The in-memory store.
#include "storage/object_store/memory.hpp"

namespace ovra::storage {

// Returns a copy made under the lock, so a later put or remove cannot change what the caller
// holds.
std::expected<std::string, ObjectStoreError> MemoryStore::get(const Path& location) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(location);
  if (it == objects_.end())
    return std::unexpected(ObjectStoreError::not_found(location.as_string(), "Object not found: " + location.as_string()));
  return it->second.bytes;
}

// Replacing an object also gives it a new time and tag: putting a, b, then a again leaves a with
// tag 2 and b with tag 1.
std::expected<void, ObjectStoreError> MemoryStore::put(const Path& location, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  objects_[location] = Entry{std::string(bytes), std::chrono::system_clock::now(), next_tag_++};
  return {};
}

// Removing an absent object succeeds too, as erase then does nothing.
std::expected<void, ObjectStoreError> MemoryStore::remove(const Path& location) {
  std::lock_guard lock(mutex_);
  objects_.erase(location);
  return {};
}

// Takes a snapshot under the lock; the stream does not see later changes.
std::unique_ptr<ListStream> MemoryStore::list(const std::optional<Path>& prefix) {
  std::lock_guard lock(mutex_);
  std::vector<ListItem> items;
  for (const auto& [path, entry] : objects_) {
    if (prefix && !path.strip_prefix(*prefix)) continue;
    items.push_back(ObjectMeta{path, entry.last_modified, entry.bytes.size(), std::to_string(entry.e_tag), std::nullopt});
  }
  return std::make_unique<VectorListStream>(std::move(items));
}

}  // namespace ovra::storage
