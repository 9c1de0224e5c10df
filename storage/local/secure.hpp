// The local-file store confined to allowed root directories, compared after resolving links.
#pragma once

#include "storage/local/local_fs.hpp"
#include "ovra/cpp_only.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ovra::storage {

struct LocalPathPrefixVerification {
  bool verify = true;
  std::vector<std::string> roots;  // as configured: untrimmed, empty pieces kept
  // Directories no path may reach, whatever the roots say (the database server's own: its data
  // directory, tablespaces and configuration), compared after resolving links like the roots.
  std::vector<std::string> excluded;

  static LocalPathPrefixVerification Unverified() { return {false, {}, {}}; }
  static LocalPathPrefixVerification Verify(std::vector<std::string> roots) { return {true, std::move(roots), {}}; }
  // The roots of a colon-separated setting value; a missing or empty value allows nothing.
  static LocalPathPrefixVerification from_setting(std::optional<std::string_view> value);
  // `Unverified` or `Verify(["/a", "/b"])`.
  std::string debug() const;
};

// Accepts `path` when its canonical form (or that of its nearest existing ancestor) lies under a
// canonical root and under no excluded directory, compared by whole components.
std::expected<void, ObjectStoreError> validate_path_within_root(const std::filesystem::path& path,
                                                                const LocalPathPrefixVerification& verification);

class SecureLocalFileSystem final : public ObjectStore {
 public:
  SecureLocalFileSystem(LocalPathPrefixVerification verification, std::shared_ptr<LocalFileSystem> local)
      : verification_(std::move(verification)), local_file_system_(std::move(local)) {}

  std::expected<std::string, ObjectStoreError> get(const Path& location) override;
  std::expected<std::string, ObjectStoreError> get_within(const Path& location, ReadBudget& budget) override;
  std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) override;
  std::expected<void, ObjectStoreError> remove(const Path& location) override;
  std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) override;
  std::string display() const override;
  std::string debug() const;

  // Runs between an operation's check and its use of the file system (tests swap links in there).
  void set_after_check_hook(std::function<void()> hook) { after_check_ = std::move(hook); }

 private:
  std::expected<std::filesystem::path, ObjectStoreError> checked(const Path& location) const;
  RealPathCheck real_path_check() const;

  LocalPathPrefixVerification verification_;
  std::shared_ptr<LocalFileSystem> local_file_system_;
  std::function<void()> after_check_;
};

struct LocalConfig {
  std::string data_dir;
  bool disable_hardlinks = false;

  // The store rooted at `data_dir`, which must itself lie under the allowed roots.
  std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> build_local_storage(
      const LocalPathPrefixVerification& verification) const;
};

}  // namespace ovra::storage
