// Root checks in front of the local-file store. Each operation checks the path it names before
// delegating, and the store checks the descriptor it then opens, so a link swapped in between is
// caught after the open.
#include "storage/local/secure.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <format>

namespace ovra::storage {

namespace fs = std::filesystem;

namespace {

// Canonical form of a path with links and ".." resolved, or the errno. realpath needs the path to
// exist, and PATH_MAX is the buffer size it requires.
std::expected<fs::path, int> resolve(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(errno);
  return fs::path(buffer);
}

// Compares text, so both paths must already be canonical. The byte after the prefix must be a
// slash: root "/data" holds "/data" and "/data/x" but not "/database".
bool under(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  // Needs its own case, because the root's slash is already the whole prefix: for "/tmp" the byte
  // after it is "t".
  if (r == "/") return true;
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

std::string quoted_roots(const std::vector<std::string>& roots) {
  std::string out = "[";
  for (std::size_t i = 0; i < roots.size(); ++i) out += std::format("{}{:?}", i ? ", " : "", roots[i]);
  return out + "]";
}

// Judges an already canonical path; `shown` is what a refusal names.
std::expected<void, ObjectStoreError> judge(const fs::path& shown, const std::optional<fs::path>& canonical_path,
                                            const LocalPathPrefixVerification& verification) {
  // Exclusions are judged before the roots and even with verification off, so an excluded
  // directory inside an allowed root is still refused.
  for (const auto& excluded : verification.excluded) {
    auto canonical_excluded = resolve(excluded);
    if (canonical_path && canonical_excluded && under(*canonical_path, *canonical_excluded))
      return std::unexpected(ObjectStoreError::generic(
          "path_not_allowed",
          std::format("path is not allowed: {:?}. It lies in the database server's own directories", shown.native())));
  }
  if (!verification.verify) return {};
  for (const auto& root : verification.roots) {
    auto canonical_root = resolve(root);
    // Roots are tried in order and one that cannot be resolved ends the check with its error. A
    // path under an earlier root has already passed by then; one under a later root is not
    // reached.
    if (!canonical_root)
      return std::unexpected(ObjectStoreError::not_supported(std::format("{} (os error {})", std::strerror(canonical_root.error()), canonical_root.error())));
    if (canonical_path && under(*canonical_path, *canonical_root)) return {};
  }
  // An empty root list also ends here, as does a path with no resolvable ancestor when every root
  // resolves.
  return std::unexpected(ObjectStoreError::generic(
      "path_not_allowed", std::format("path is not allowed: {:?}. Must be under one of {}", shown.native(), quoted_roots(verification.roots))));
}

}  // namespace

// Splits the setting at colons and keeps empty parts: "/a::/b" gives "/a", "" and "/b". The empty
// part fails to resolve with ENOENT when judge reaches it. An absent or empty setting gives no
// roots at all, not one empty root.
LocalPathPrefixVerification LocalPathPrefixVerification::from_setting(std::optional<std::string_view> value) {
  std::vector<std::string> roots;
  if (value && !value->empty()) {
    std::size_t start = 0;
    while (true) {
      auto colon = value->find(':', start);
      roots.emplace_back(value->substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return Verify(std::move(roots));
}

std::string LocalPathPrefixVerification::debug() const { return verify ? "Verify(" + quoted_roots(roots) + ")" : "Unverified"; }

std::expected<void, ObjectStoreError> validate_path_within_root(const fs::path& path, const LocalPathPrefixVerification& verification) {
  if (!verification.verify && verification.excluded.empty()) return {};
  // The nearest existing ancestor stands for a path that does not exist yet; the components
  // dropped on the way are not added back.
  std::optional<fs::path> found;
  // For "/data/new/x" where only "/data" exists, this tries the full path, then "/data/new", then
  // "/data", and the canonical form of "/data" is judged.
  for (fs::path candidate = path; !candidate.empty();) {
    if (auto c = resolve(candidate)) {
      found = *c;
      break;
    }
    fs::path parent = candidate.parent_path();
    // The parent of "/" is "/" itself, so without this the climb would not end. A relative path
    // ends through the loop condition instead, once its parent is empty.
    if (parent == candidate) break;
    candidate = parent;
  }
  return judge(path, found, verification);
}

// Callers use only the outcome: they pass the location on, and the store builds the path again and
// checks what it really opened.
std::expected<fs::path, ObjectStoreError> SecureLocalFileSystem::checked(const Path& location) const {
  auto path = local_file_system_->path_to_filesystem(location);
  if (!path) return std::unexpected(path.error());
  if (auto ok = validate_path_within_root(*path, verification_); !ok) return std::unexpected(ok.error());
  // Runs, when set, in the gap between this check and the store's open, where the file system can
  // still change.
  if (after_check_) after_check_();
  return path;
}

// The verification is captured by value because a listing stream keeps the check and may be read
// after this call, so it must not lean on this object.
RealPathCheck SecureLocalFileSystem::real_path_check() const {
  return [verification = verification_](const fs::path& requested, const fs::path& real) -> std::expected<void, ObjectStoreError> {
    if (!verification.verify && verification.excluded.empty()) return {};
    // The path comes from an open descriptor or a resolved link target, so it exists and is judged
    // directly, without climbing to an ancestor.
    return judge(requested, real, verification);
  };
}

std::expected<std::string, ObjectStoreError> SecureLocalFileSystem::get(const Path& location) {
  if (auto path = checked(location); !path) return std::unexpected(path.error());
  return local_file_system_->get_checked(location, real_path_check());
}

std::expected<std::string, ObjectStoreError> SecureLocalFileSystem::get_within(const Path& location, ReadBudget& budget) {
  if (auto path = checked(location); !path) return std::unexpected(path.error());
  return local_file_system_->get_checked(location, real_path_check(), &budget);
}

// The object often does not exist yet, so the first check usually judges an ancestor. The store's
// check then judges the opened parent directory, after missing directories are made and before the
// temporary file is.
std::expected<void, ObjectStoreError> SecureLocalFileSystem::put(const Path& location, std::string_view bytes) {
  if (auto path = checked(location); !path) return std::unexpected(path.error());
  return local_file_system_->put_checked(location, bytes, real_path_check());
}

// The first check follows a link at the object's name, so with verification on a link whose target
// lies outside the roots is refused, although the store's unlink would remove only the link
// itself.
std::expected<void, ObjectStoreError> SecureLocalFileSystem::remove(const Path& location) {
  if (auto path = checked(location); !path) return std::unexpected(path.error());
  return local_file_system_->remove_checked(location, real_path_check());
}

std::unique_ptr<ListStream> SecureLocalFileSystem::list(const std::optional<Path>& prefix) {
  if (prefix) {
    // The return type has no place for an error, so a refusal travels as the stream's single item.
    if (auto path = checked(*prefix); !path) return std::make_unique<VectorListStream>(std::vector<ListItem>{std::unexpected(path.error())});
  }
  // Without a prefix the root is listed unchecked, but links leading out of the roots are left out.
  return local_file_system_->list_checked(prefix, real_path_check());
}

std::string SecureLocalFileSystem::display() const {
  return std::format("SecureLocalFileSystem({}, verification: {})", local_file_system_->display(), verification_.debug());
}

std::string SecureLocalFileSystem::debug() const {
  return std::format("SecureLocalFileSystem {{ verification: {}, local_file_system: {} }}", verification_.debug(), local_file_system_->display());
}

std::expected<std::shared_ptr<ObjectStore>, ObjectStoreError> LocalConfig::build_local_storage(
    const LocalPathPrefixVerification& verification) const {
  // Judged before the directory is opened as a store. A missing directory can pass here through
  // its ancestor, but new_with_prefix then fails, since it needs the directory to exist.
  if (auto ok = validate_path_within_root(data_dir, verification); !ok) return std::unexpected(ok.error());
  auto local = LocalFileSystem::new_with_prefix(data_dir);
  if (!local) return std::unexpected(local.error());
  (*local)->set_automatic_cleanup(true);
  // Clean-up was switched on above, so a delete through this store also removes the parent
  // directories it leaves empty, stopping below the root.
  return std::make_shared<SecureLocalFileSystem>(verification, std::move(*local));
}

}  // namespace ovra::storage
