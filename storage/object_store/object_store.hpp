// The object-store interface: what the system does with a store (whole get, whole put, delete,
// recursive listing as a stream pulled page by page), and the metadata of a listed object.
#pragma once

#include "storage/object_store/error.hpp"
#include "storage/object_store/path.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::storage {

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
  // Creates or replaces the whole object.
  virtual std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) = 0;
  virtual std::expected<void, ObjectStoreError> remove(const Path& location) = 0;
  // Every object at or below `prefix` (the whole store without one), in no fixed order.
  virtual std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) = 0;
  // The store's text form.
  virtual std::string display() const = 0;
};

}  // namespace ovra::storage
