// The object-store interface: what the system does with a store (whole get, whole put, delete,
// recursive listing as a stream pulled page by page), and the metadata of a listed object.
#pragma once

#include "storage/object_store/error.hpp"
#include "storage/object_store/path.hpp"
#include "ovra/cpp_only.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::storage {

// Far above what a volume file holds in practice, at the server's limit for one value.
inline constexpr std::size_t MAX_OBJECT_SIZE = (std::size_t{1} << 30) - 1;

// The bytes that reads made together may hold, charged as their bodies arrive and never given back
// (what was read stays with the caller). Shared by threads.
class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t limit) noexcept : limit_(limit) {}
  // Charges `bytes`; false, charging nothing, when they would pass the limit.
  bool charge(std::uint64_t bytes) noexcept;
  std::uint64_t limit() const noexcept { return limit_; }
  // Whether a charge was ever refused.
  bool spent() const noexcept { return refused_.load(); }

 private:
  std::atomic<std::uint64_t> used_{0};
  std::atomic<bool> refused_{false};
  const std::uint64_t limit_;
};

struct ObjectMeta {
  Path location;  // relative to the store's root
  std::chrono::system_clock::time_point last_modified;
  std::uint64_t size = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

using ListItem = std::expected<ObjectMeta, ObjectStoreError>;

// A listing in progress; each call hands out one item until it returns nothing.
class ListStream {
 public:
  virtual ~ListStream() = default;
  virtual std::optional<ListItem> next() = 0;
};

// A listing held in memory (a single error, or a page already fetched).
class VectorListStream final : public ListStream {
 public:
  explicit VectorListStream(std::vector<ListItem> items) : items_(std::move(items)) {}
  std::optional<ListItem> next() override;

 private:
  std::vector<ListItem> items_;
  std::size_t at_ = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual std::expected<std::string, ObjectStoreError> get(const Path& location) = 0;
  // The same with the object's bytes charged to `budget`: a store that reads piece by piece (or knows
  // the size first) refuses before the budget is passed; this default reads the whole object first.
  virtual std::expected<std::string, ObjectStoreError> get_within(const Path& location, ReadBudget& budget);
  // Creates or replaces the whole object.
  virtual std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) = 0;
  virtual std::expected<void, ObjectStoreError> remove(const Path& location) = 0;
  // Every object at or below `prefix` (the whole store without one), in no fixed order.
  virtual std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) = 0;
  // The store's text form.
  virtual std::string display() const = 0;
};

}  // namespace ovra::storage
