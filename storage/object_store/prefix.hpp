// A store seen through a key prefix: keys given to it gain the prefix, keys it returns lose it.
#pragma once

#include "storage/object_store/object_store.hpp"
#include "ovra/cpp_only.hpp"

namespace ovra::storage {

// Results and errors of the inner store are handed back as they come; listing is the one operation
// that has to rewrite what it returns, so it is defined apart from the rest.
class PrefixStore final : public ObjectStore {
 public:
  PrefixStore(std::shared_ptr<ObjectStore> inner, Path prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  std::expected<std::string, ObjectStoreError> get(const Path& location) override { return inner_->get(prefix_.join(location)); }
  // The caller's budget object is passed on by reference, so the wrapper keeps no count of its
  // own.
  std::expected<std::string, ObjectStoreError> get_within(const Path& location, ReadBudget& budget) override {
    return inner_->get_within(prefix_.join(location), budget);
  }
  std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) override {
    return inner_->put(prefix_.join(location), bytes);
  }
  std::expected<void, ObjectStoreError> remove(const Path& location) override { return inner_->remove(prefix_.join(location)); }
  // Without an argument this lists everything below the wrapper's prefix. The stream gets its own
  // copy of that prefix.
  std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) override;
  std::string display() const override { return "PrefixObjectStore(" + prefix_.as_string() + ")"; }

  const Path& prefix() const noexcept { return prefix_; }

 private:
  std::shared_ptr<ObjectStore> inner_;
  Path prefix_;
};

}  // namespace ovra::storage
