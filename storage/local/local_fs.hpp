// The local-file store: objects are files below a canonical root directory.
#pragma once

#include "storage/object_store/object_store.hpp"
#include "ovra/cpp_only.hpp"

#include <filesystem>
#include <functional>

namespace ovra::storage {

// Judges where an opened file or directory really lies: `requested` is the path the operation
// named, `real` the kernel's own path of what it opened.
using RealPathCheck =
    std::function<std::expected<void, ObjectStoreError>(const std::filesystem::path& requested, const std::filesystem::path& real)>;

class LocalFileSystem final : public ObjectStore {
 public:
  // A store rooted at the canonical form of `directory`.
  static std::expected<std::shared_ptr<LocalFileSystem>, ObjectStoreError> new_with_prefix(const std::filesystem::path& directory);

  // With clean-up on, a delete also removes the parent directories it leaves empty, up to the root.
  void set_automatic_cleanup(bool on) noexcept { cleanup_ = on; }
  const std::filesystem::path& root() const noexcept { return root_; }
  // The root as a file URL ending in "/".
  const std::string& url() const noexcept { return url_; }
  // The file-system path of an object: the root followed by the location's segments.
  std::expected<std::filesystem::path, ObjectStoreError> path_to_filesystem(const Path& location) const;

  std::expected<std::string, ObjectStoreError> get(const Path& location) override { return get_checked(location, {}); }
  std::expected<std::string, ObjectStoreError> get_within(const Path& location, ReadBudget& budget) override {
    return get_checked(location, {}, &budget);
  }
  std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) override {
    return put_checked(location, bytes, {});
  }
  std::expected<void, ObjectStoreError> remove(const Path& location) override { return remove_checked(location, {}); }
  std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) override { return list_checked(prefix, {}); }
  std::string display() const override { return "LocalFileSystem(" + url_ + ")"; }

  // The operations with `check` run on every descriptor they open (and, in a listing, on every
  // link's target). Writes and deletes never follow a link below the root.
  // A file larger than MAX_OBJECT_SIZE is refused by its size, before it is read.
  std::expected<std::string, ObjectStoreError> get_checked(const Path& location, const RealPathCheck& check,
                                                           ReadBudget* budget = nullptr);
  std::expected<void, ObjectStoreError> put_checked(const Path& location, std::string_view bytes, const RealPathCheck& check);
  std::expected<void, ObjectStoreError> remove_checked(const Path& location, const RealPathCheck& check);
  std::unique_ptr<ListStream> list_checked(const std::optional<Path>& prefix, RealPathCheck check);

 private:
  LocalFileSystem(std::filesystem::path root, std::string url) : root_(std::move(root)), url_(std::move(url)) {}
  std::filesystem::path root_;
  std::string url_;
  bool cleanup_ = false;
};

// A file URL for an absolute path, percent-encoding what a URL path cannot hold.
std::string file_url(const std::filesystem::path& absolute);

}  // namespace ovra::storage
