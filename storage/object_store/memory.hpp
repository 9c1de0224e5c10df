// A store held in the process's memory, empty when made.
#pragma once

#include "storage/object_store/object_store.hpp"
#include "ovra/cpp_only.hpp"

#include <map>
#include <mutex>

namespace ovra::storage {

// Each operation on the objects holds one mutex for its whole length, so threads may share a store
// and never see a half-written entry.
class MemoryStore final : public ObjectStore {
 public:
  std::expected<std::string, ObjectStoreError> get(const Path& location) override;
  std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) override;
  std::expected<void, ObjectStoreError> remove(const Path& location) override;
  std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) override;
  std::string display() const override { return "InMemory"; }

 private:
  struct Entry {
    std::string bytes;
    std::chrono::system_clock::time_point last_modified;
    // Drawn from next_tag_ at each put and listed as decimal text.
    std::uint64_t e_tag;
  };
  mutable std::mutex mutex_;
  std::map<Path, Entry> objects_;
  // Counts puts across the whole store, so no two writes share a tag; guarded by mutex_.
  std::uint64_t next_tag_ = 0;
};

}  // namespace ovra::storage
