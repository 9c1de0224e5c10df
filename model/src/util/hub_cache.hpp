// The model hub's cache on disk and its download URLs. Files of a repository at one revision live
// directly under "models--{org}--{name}/snapshots/{revision}/" below the cache base, each with a
// JSON sidecar "{name}.ovra-meta"; downloads are written to "{name}.ovra-download-{pid}.tmp" first.
// Every path built from a repository id, revision or file name is checked to stay inside the base.
#pragma once
#include "ovra/cpp_only.hpp"

#include "traits/model_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// model::default_models_path, which the option records use too: one cache for both.
std::string default_models_path();

// Creates `cache_dir` with its missing parents; a failure is ModelError::path.
std::expected<Api, ModelError> get_api(const std::filesystem::path& cache_dir);

// The snapshot directory of a revision (without a file name).
std::filesystem::path cache_file_path(const std::filesystem::path& base, std::string_view repo_id,
                                      std::string_view revision);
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

// Refuses `path` unless, normalised lexically, it lies under `base`.
std::expected<void, HfDownloadError> ensure_path_inside(const std::filesystem::path& base,
                                                        const std::filesystem::path& path);

// Removes the cached snapshot of one revision and the directories above it that become empty
// (never the base). A revision that is not cached is no error.
std::expected<void, ModelError> purge_cache(const std::filesystem::path& cache_dir, std::string_view model_name,
                                            std::string_view revision);

// A file URL of the public hub shortened to "{repo_id}/{filename}"; any other URL unchanged.
std::string display_url(std::string_view url);

// "1023 B", "1.0 KB", "1.5 MB", "2.0 GB".
std::string fmt_bytes(std::uint64_t n);

}  // namespace ovra::model::hub
