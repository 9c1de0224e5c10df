// The model hub's cache on disk and its download URLs. Files of a repository at one revision live
// directly under "models--{org}--{name}/snapshots/{revision}/" below the cache base, each with a
// JSON sidecar "{name}.ovra-meta"; downloads are written to "{name}.ovra-download-{pid}.tmp" first.
// Every path built from a repository id, revision or file name is checked to stay inside the base,
// and every write, append and removal below the base is resolved by the kernel beneath it.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ovra::model::hub {

// The public hub, used when HF_ENDPOINT is not set: scheme and host, no path, no trailing "/".
inline constexpr std::string_view DEFAULT_ENDPOINT = "https://huggingface.co";

// One repository at one revision (branch, tag, commit id, or a pull-request ref containing "/").
struct Repo {
  std::string repo_id;
  std::string revision;
};

class ApiRepo {
 public:
  ApiRepo(std::filesystem::path cache, Repo repo) : cache_(std::move(cache)), repo_(std::move(repo)) {}
  // The local path of the verified file, downloaded when the cache lacks it or the cached copy
  // disagrees with its sidecar.
  std::expected<std::filesystem::path, HfDownloadError> get(std::string_view filename) const;
  const std::filesystem::path& cache() const noexcept { return cache_; }
  const Repo& repo() const noexcept { return repo_; }

 private:
  std::filesystem::path cache_;
  Repo repo_;
};

// The hub client for one cache directory. The endpoint and the token are read from the
// environment for every request, so they are not kept here.
class Api {
 public:
  explicit Api(std::filesystem::path cache) : cache_(std::move(cache)) {}
  ApiRepo repo(Repo repo) const { return ApiRepo(cache_, std::move(repo)); }
  const std::filesystem::path& cache() const noexcept { return cache_; }

 private:
  std::filesystem::path cache_;
};

// A file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

// The cache base, opened once, and the file operations below it. Every path below the base is
// resolved by the kernel beneath it, so that neither a ".." nor a symbolic link planted by whoever
// else can write into the cache (it may well sit in a shared temporary directory) leads a write,
// an append or a removal out of it; links that stay inside are followed. A path that would leave
// the base fails with EXDEV, which `failure` turns into the path refusal.
class CacheDir {
 public:
  // `base` itself is opened as given, links and all: where the cache lives is the operator's choice.
  static std::expected<CacheDir, std::error_code> open(std::filesystem::path base);

  const std::filesystem::path& base() const noexcept { return base_; }
  std::filesystem::path full(const std::filesystem::path& relative) const { return base_ / relative; }

  // `relative` (the base itself when empty) opened with open(2)'s `flags` and `mode`.
  std::expected<Fd, std::error_code> open(const std::filesystem::path& relative, int flags, mode_t mode = 0) const;
  // The status of what `relative` names, links inside the base followed.
  std::expected<struct stat, std::error_code> status(const std::filesystem::path& relative) const;
  // Creates `relative` and its missing parents (0o777 before the umask).
  std::expected<void, std::error_code> create_directories(const std::filesystem::path& relative) const;
  // Removes a file or link (an empty directory with `directory`), never what a link points at.
  std::expected<void, std::error_code> remove(const std::filesystem::path& relative, bool directory = false) const;
  // Removes `relative` and everything below it; links below it are removed, never followed.
  std::expected<void, std::error_code> remove_all(const std::filesystem::path& relative) const;
  std::expected<void, std::error_code> rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) const;

  // A failed operation on `relative` as the hub client reports it: InvalidPath "resolved path …
  // escapes cache base …" when it would have left the base, else Io.
  HfDownloadError failure(const std::filesystem::path& relative, std::error_code code) const;

 private:
  CacheDir(std::filesystem::path base, Fd fd) : base_(std::move(base)), fd_(std::move(fd)) {}
  std::filesystem::path base_;
  Fd fd_;
};


// Creates `cache_dir` with its missing parents; a failure is ModelError::path.
std::expected<Api, ModelError> get_api(const std::filesystem::path& cache_dir);

// The snapshot directory of a revision (without a file name).
std::filesystem::path cache_file_path(const std::filesystem::path& base, std::string_view repo_id,
                                      std::string_view revision);
// The same below the base: "models--{org}--{name}/snapshots/{revision}".
std::filesystem::path snapshot_relative_path(std::string_view repo_id, std::string_view revision);
std::filesystem::path tmp_path_for(const std::filesystem::path& path);
std::filesystem::path sidecar_path_for(const std::filesystem::path& path);

// "{endpoint}/{repo_id}/resolve/{revision}/{filename}", each part percent-encoded (the revision as
// one segment); InvalidEndpoint when the result is no URL.
std::expected<std::string, HfDownloadError> file_url(std::string_view repo_id, std::string_view revision,
                                                     std::string_view filename);

// Every segment between "/" percent-encoded, RFC 3986 unreserved characters kept.
std::string percent_encode_path(std::string_view text);

// Refuses an empty or absolute value, or one with a ".." component (split on "/" and "\").
std::expected<void, HfDownloadError> reject_path_traversal(std::string_view value, std::string_view label);

// Refuses `path` unless, normalised lexically as `base` is, it lies under `base`.
std::expected<void, HfDownloadError> ensure_path_inside(const std::filesystem::path& base,
                                                        const std::filesystem::path& path);

// Removes the cached snapshot of one revision and the directories above it that become empty
// (never the base). A revision that is not cached is no error.
std::expected<void, ModelError> purge_cache(const std::filesystem::path& cache_dir, std::string_view model_name,
                                            std::string_view revision);

// A URL as messages show it: without user-info, query and fragment, and a file URL of the public
// hub shortened to "{repo_id}/{filename}".
std::string display_url(std::string_view url);

// "1023 B", "1.0 KB", "1.5 MB", "2.0 GB".
std::string fmt_bytes(std::uint64_t n);

}  // namespace ovra::model::hub
