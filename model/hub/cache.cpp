// Cache paths, URL building and the purge of a revision.
#include "model/hub/cache.hpp"

#include "runtime/egress/curl_url.hpp"
#include "runtime/egress/http_error.hpp"
#include "common/text/utf8.hpp"
#include "model/config/local_configs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <format>
#include <memory>
#include <vector>

namespace ovra::model::hub {

namespace fs = std::filesystem;

namespace {

// The last component of `path`, or "file" when it is not valid UTF-8.
std::string own_name(const fs::path& path) {
  std::string name = path.filename().native();
  return text::find_invalid_utf8(name) ? std::string("file") : name;
}

// The `{:?}` format adds the quotes and escapes what is inside, so a name holding a quote or a
// newline shows as `\"` or `\n` and the message stays on one line.
std::string debug_quoted(std::string_view text) { return std::format("{:?}", text); }

// `path`'s components without empty ones (a trailing "/" yields an empty last component).
std::vector<fs::path> components(const fs::path& path) {
  // Iterating "/a/b/" gives "/", "a", "b" and an empty entry; the last is dropped, so "/a/b/" and
  // "/a/b" compare equal.
  std::vector<fs::path> out;
  for (const auto& c : path)
    if (!c.empty()) out.push_back(c);
  return out;
}

// `path`'s components normalised lexically: "." dropped, ".." taking the last kept one away.
std::vector<fs::path> lexical_components(const fs::path& path) {
  // Works on the text alone, without touching the disk: "/srv/./cache/x/.." becomes "/", "srv",
  // "cache".
  std::vector<fs::path> kept;
  for (const auto& c : components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      // Above a relative path's start a ".." is kept, so that it can never match the base.
      if (!kept.empty() && kept.back() != "..") {
        // A ".." directly under the root stays at the root, as "/.." is "/", so the root component
        // is not popped.
        if (kept.back() != path.root_directory()) kept.pop_back();
        continue;
      }
    }
    kept.push_back(c);
  }
  return kept;
}

// Call it straight after the failed call, before anything else can overwrite errno. The system
// category lets a code be compared with std::errc values, which CacheDir::failure and purge_cache
// rely on.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A path the kernel resolves beneath `dirfd`: never above it through "..", never out of it through
// a link, never through a /proc-style magic link. A rename racing the resolution makes the kernel
// refuse it for safety; it is tried again a bounded number of times.
int open_beneath(int dirfd, const fs::path& relative, int flags, mode_t mode) {
  // Zeroed as a whole because openat2 refuses a request with unknown bits set.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL on a non-zero mode when nothing is to be created, unlike open, which
  // ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT. It arises from parent_path() of a single name and means
  // the directory `dirfd` itself.
  const char* path = relative.empty() ? "." : relative.c_str();
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Other errors end at once with errno left for last_error(). After 65 attempts in all, the
    // caller gets the last EAGAIN or EINTR.
    if ((errno != EAGAIN && errno != EINTR) || tries == 64) return -1;
  }
}

// One directory being emptied by CacheDir::remove_all.
struct Emptying {
  // Owns the directory's descriptor too: closedir releases both.
  DIR* listing;
  // Borrowed, not closed here: the descriptor of the level below on the stack, or of the parent
  // opened by remove_all for the first level. It stays valid because deeper levels are popped
  // first.
  int parent;  // the directory that holds it
  std::string name;
};

}  // namespace

// The field becomes -1 before the descriptor is closed, so a second call does nothing and cannot
// close a number that has since been reused.
void Fd::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// The base is opened in the ordinary way, so links on the way to it are followed; the restrictions
// of open_beneath apply only below it. O_PATH gives a handle that serves as a starting point for
// lookups, not for reading.
std::expected<CacheDir, std::error_code> CacheDir::open(fs::path base) {
  Fd fd(::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return CacheDir(std::move(base), std::move(fd));
}

// The other methods reach their paths through this one, so each lookup is confined beneath the
// base. `mode` counts only together with O_CREAT.
std::expected<Fd, std::error_code> CacheDir::open(const fs::path& relative, int flags, mode_t mode) const {
  Fd fd(open_beneath(fd_.get(), relative, flags, mode));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

// Opens and then asks the descriptor, so that the lookup is confined as well. A link at the end is
// followed while it stays beneath the base, and the result describes its target.
std::expected<struct stat, std::error_code> CacheDir::status(const fs::path& relative) const {
  auto fd = open(relative, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
  return st;
}

// Makes one level at a time, each through a parent freshly opened beneath the base. For "a/b" it
// opens the base and makes "a", then opens "a" and makes "b". Levels made before a failure remain.
std::expected<void, std::error_code> CacheDir::create_directories(const fs::path& relative) const {
  fs::path done;
  for (const auto& c : components(relative)) {
    if (c == ".") continue;
    auto parent = open(done, O_PATH | O_DIRECTORY);
    if (!parent) return std::unexpected(parent.error());
    // An existing entry is checked when it is opened as the next parent (or below, as the last).
    if (::mkdirat(parent->get(), c.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    done /= c;
  }
  // EEXIST was accepted above even for a plain file; opening the last component with O_DIRECTORY
  // turns that case into an error.
  if (auto made = open(done, O_PATH | O_DIRECTORY); !made) return std::unexpected(made.error());
  return {};
}

// Only the parent is resolved; unlinkat acts on the entry itself, so a link is removed and its
// target stays. With `directory` set, the entry must be an empty directory.
std::expected<void, std::error_code> CacheDir::remove(const fs::path& relative, bool directory) const {
  auto parent = open(relative.parent_path(), O_PATH | O_DIRECTORY);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->get(), relative.filename().c_str(), directory ? AT_REMOVEDIR : 0) != 0)
    return std::unexpected(last_error());
  return {};
}

// Both parents are held open, so the move happens between the directories that were checked. An
// existing file at `to` is replaced in one step.
std::expected<void, std::error_code> CacheDir::rename(const fs::path& from, const fs::path& to) const {
  auto from_parent = open(from.parent_path(), O_PATH | O_DIRECTORY);
  if (!from_parent) return std::unexpected(from_parent.error());
  auto to_parent = open(to.parent_path(), O_PATH | O_DIRECTORY);
  if (!to_parent) return std::unexpected(to_parent.error());
  if (::renameat(from_parent->get(), from.filename().c_str(), to_parent->get(), to.filename().c_str()) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> CacheDir::remove_all(const fs::path& relative) const {
  auto parent = open(relative.parent_path(), O_PATH | O_DIRECTORY);
  if (!parent) return std::unexpected(parent.error());
  // Depth first without recursion (a planted tree may be deep), one open directory per level.
  // Entries are looked at without following links and directories opened with O_NOFOLLOW, so a
  // link swapped in for a directory midway is refused rather than followed.
  std::vector<Emptying> stack;
  // Closes the listings still on the stack. The error code is taken before the call, so closedir
  // cannot change it.
  auto failed = [&stack](std::error_code code) {
    for (auto& level : stack) ::closedir(level.listing);
    return std::unexpected(code);
  };
  // Deals with one entry: a directory is pushed for the loop below to empty, anything else is
  // unlinked at once. An entry that has already vanished counts as success, since it was to go
  // anyway.
  auto enter = [&stack](int dir, const char* name) -> std::error_code {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? std::error_code() : last_error();
    if (!S_ISDIR(st.st_mode))
      return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? std::error_code() : last_error();
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    // On success the listing takes over `fd`; on failure it is still ours to close, after the
    // error code has been saved.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      std::error_code code = last_error();
      ::close(fd);
      return code;
    }
    stack.push_back({listing, dir, name});
    return {};
  };
  // If the target is missing or not a directory, this call settles it: the stack stays empty and
  // the loop does not run.
  if (auto code = enter(parent->get(), relative.filename().c_str())) return failed(code);
  while (!stack.empty()) {
    // Taken anew on each round, because `enter` may grow the stack and leave an earlier reference
    // dangling.
    Emptying& top = stack.back();
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared first.
    errno = 0;
    if (const dirent* entry = ::readdir(top.listing)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto code = enter(::dirfd(top.listing), entry->d_name)) return failed(code);
      continue;
    }
    if (errno != 0) return failed(last_error());
    // Popped before it is closed, so that `failed` cannot close the listing a second time. The
    // directory is now empty and can be removed through its parent, unless an entry was added
    // meanwhile, which makes unlinkat fail.
    Emptying done = std::move(stack.back());
    stack.pop_back();
    ::closedir(done.listing);
    if (::unlinkat(done.parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return failed(last_error());
  }
  return {};
}

// The kernel reports a path that would leave the base as EXDEV. That becomes an invalid path, with
// the wording of ensure_path_inside; other codes stay I/O errors.
HfDownloadError CacheDir::failure(const fs::path& relative, std::error_code code) const {
  if (code == std::errc::cross_device_link)
    return HfDownloadError::invalid_path(std::format(
        "resolved path {} escapes cache base {}", debug_quoted(full(relative).native()), debug_quoted(base_.native())));
  return HfDownloadError::io(IoError(code));
}


std::expected<Api, ModelError> get_api(const fs::path& cache_dir) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return std::unexpected(ModelError::path(IoError(ec), cache_dir));
  return Api(cache_dir);
}

// "org/model" at "main" gives "models--org--model/snapshots/main"; a "/" in the revision makes
// further levels. An absolute revision would replace everything before it when joined, so
// purge_cache runs reject_path_traversal first.
fs::path snapshot_relative_path(std::string_view repo_id, std::string_view revision) {
  std::string dir = "models--";
  for (char c : repo_id) {
    if (c == '/')
      dir += "--";
    else
      dir += c;
  }
  return fs::path(dir) / "snapshots" / fs::path(std::string(revision));
}

fs::path cache_file_path(const fs::path& base, std::string_view repo_id, std::string_view revision) {
  return base / snapshot_relative_path(repo_id, revision);
}

// Lies beside the target, so a rename onto it stays within one directory. The process id keeps
// processes apart: "config.json" in process 42 gives "config.json.ovra-download-42.tmp".
fs::path tmp_path_for(const fs::path& path) {
  return path.parent_path() / std::format("{}.ovra-download-{}.tmp", own_name(path), getpid());
}

// Carries no process id, so a later run derives the same name for the same file.
fs::path sidecar_path_for(const fs::path& path) {
  return path.parent_path() / std::format("{}.ovra-meta", own_name(path));
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned: a byte above 127 in a signed char would make `c >> 4` a negative index. A
  // space becomes "%20" and "%" becomes "%25", so text that is already encoded is encoded again.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::expected<std::string, HfDownloadError> file_url(std::string_view repo_id, std::string_view revision,
                                                     std::string_view filename) {
  std::string endpoint = text::env_utf8("HF_ENDPOINT").value_or(std::string(DEFAULT_ENDPOINT));
  while (endpoint.ends_with('/')) endpoint.pop_back();
  // The revision must fill exactly one path segment, which display_url counts on: "refs/pr/1"
  // becomes "refs%2Fpr%2F1". Slashes in the repository and file names stay as separators.
  std::string encoded_revision;
  for (std::string_view part = revision;;) {  // one segment: "/" is encoded too
    auto slash = part.find('/');
    encoded_revision += percent_encode_path(part.substr(0, slash));
    if (slash == std::string_view::npos) break;
    encoded_revision += "%2F";
    part.remove_prefix(slash + 1);
  }
  std::string text = std::format("{}/{}/resolve/{}/{}", endpoint, percent_encode_path(repo_id), encoded_revision,
                                 percent_encode_path(filename));

  runtime::http::CurlUrl handle = runtime::http::make_curl_url();
  if (!handle) return std::unexpected(HfDownloadError::invalid_endpoint("out of memory"));
  // The flag lets a scheme pass that this libcurl does not support; what fails here is text that
  // does not parse as a URL.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(HfDownloadError::invalid_endpoint(curl_url_strerror(rc)));
  auto url = runtime::http::curl_url_part(handle.get(), CURLUPART_URL);
  if (!url) return std::unexpected(HfDownloadError::invalid_endpoint(curl_url_strerror(url.error())));
  return std::move(*url);
}

std::expected<void, HfDownloadError> reject_path_traversal(std::string_view value, std::string_view label) {
  if (value.empty()) return std::unexpected(HfDownloadError::invalid_path(std::format("{} is empty", label)));
  if (value.starts_with('/'))
    return std::unexpected(
        HfDownloadError::invalid_path(std::format("{} {} must not be absolute", label, debug_quoted(value))));
  // Compares whole components, with "\" as a separator too: "a/../b" and "a\..\b" are refused,
  // "a..b" passes.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = value.size();
    if (value.substr(start, end - start) == "..")
      return std::unexpected(
          HfDownloadError::invalid_path(std::format("{} {} must not contain `..`", label, debug_quoted(value))));
    start = end + 1;
  }
  return {};
}

std::expected<void, HfDownloadError> ensure_path_inside(const fs::path& base, const fs::path& path) {
  // Both sides alike: a base written "/srv/./cache" names the same directory as "/srv/cache".
  std::vector<fs::path> kept = lexical_components(path);
  // Comparing by component keeps "/srv/cache2" outside "/srv/cache", which a plain text prefix
  // would let in. The base itself counts as inside. Links are not seen here; CacheDir handles them
  // when it opens a path.
  std::vector<fs::path> prefix = lexical_components(base);
  bool inside = prefix.size() <= kept.size();
  for (std::size_t i = 0; inside && i < prefix.size(); ++i) inside = prefix[i] == kept[i];
  if (!inside)
    return std::unexpected(HfDownloadError::invalid_path(
        std::format("resolved path {} escapes cache base {}", debug_quoted(path.native()), debug_quoted(base.native()))));
  return {};
}

std::expected<void, ModelError> purge_cache(const fs::path& cache_dir, std::string_view model_name,
                                            std::string_view revision) {
  // Refusals carry only the message, so callers see ModelError's kind `Any`, not
  // `HfDownloadError`.
  auto refused = [](const HfDownloadError& e) { return std::unexpected(ModelError(e.message())); };
  if (auto ok = reject_path_traversal(model_name, "model_name"); !ok) return refused(ok.error());
  if (auto ok = reject_path_traversal(revision, "revision"); !ok) return refused(ok.error());
  const fs::path relative = snapshot_relative_path(model_name, revision);
  const fs::path dir = cache_dir / relative;
  if (auto ok = ensure_path_inside(cache_dir, dir); !ok) return refused(ok.error());

  auto cache = CacheDir::open(cache_dir);
  if (!cache) return {};  // no cache, nothing cached
  auto escaped = [&](std::error_code code) { return code == std::errc::cross_device_link; };
  if (auto st = cache->status(relative); !st) {
    if (escaped(st.error())) return refused(cache->failure(relative, st.error()));
    return {};  // nothing cached
  }
  if (auto removed = cache->remove_all(relative); !removed) {
    if (escaped(removed.error())) return refused(cache->failure(relative, removed.error()));
    return std::unexpected(ModelError::path(IoError(removed.error()), dir));
  }

  // The directories above that became empty, up to (not including) the base.
  for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path()) {
    // A level that cannot be looked up is skipped and its parent tried next. After
    // "models--a--b/snapshots/main" the loop tries "models--a--b/snapshots", then "models--a--b".
    if (!cache->status(up)) continue;
    // Removing a non-empty directory fails, so another cached revision keeps "snapshots" and
    // everything above it.
    if (!cache->remove(up, /*directory=*/true)) break;  // not empty, or not ours to remove
  }
  return {};
}

std::string display_url(std::string_view url) {
  const std::string clean = runtime::http::display_url(url);
  const std::string prefix = std::string(DEFAULT_ENDPOINT) + "/";
  // URLs of another endpoint are shown in full. Under the default one,
  // "org/model/resolve/main/config.json" shortens to "org/model/config.json".
  if (!clean.starts_with(prefix)) return clean;
  std::string_view rest = std::string_view(clean).substr(prefix.size());
  auto resolve = rest.find("/resolve/");
  if (resolve != std::string_view::npos) {
    // Skips the 9 characters of "/resolve/" and finds the slash that ends the revision.
    auto after = rest.find('/', resolve + 9);
    if (after != std::string_view::npos)
      return std::format("{}/{}", rest.substr(0, resolve), rest.substr(after + 1));
  }
  return std::string(rest);
}

std::string fmt_bytes(std::uint64_t n) {
  // The unit is chosen before rounding: 1023 gives "1023 B", 1536 gives "1.5 KB", and 1048575, one
  // byte short of a megabyte, gives "1024.0 KB".
  auto d = static_cast<double>(n);
  if (n < 1024) return std::format("{} B", n);
  if (n < 1024ull * 1024) return std::format("{:.1f} KB", d / 1024);
  if (n < 1024ull * 1024 * 1024) return std::format("{:.1f} MB", d / (1024.0 * 1024));
  return std::format("{:.1f} GB", d / (1024.0 * 1024 * 1024));
}

}  // namespace ovra::model::hub
