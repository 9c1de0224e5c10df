// Cache paths, URL building and the purge of a revision.
#include "util/hub_cache.hpp"

#include "egress/curl_url.hpp"
#include "text/utf8.hpp"
#include "types/configs/local_configs.hpp"

#include <unistd.h>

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

// The "?" format adds quotes and escapes quotes and control characters, so an odd path cannot
// break up the message: a"b is shown as "a\"b".
std::string debug_quoted(std::string_view text) { return std::format("{:?}", text); }

// `path`'s components without empty ones (a trailing "/" yields an empty last component).
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& c : path)
    if (!c.empty()) out.push_back(c);
  return out;
}

}  // namespace

// The qualifier matters: without it the name would resolve to this same function and recurse
// without end.
std::string default_models_path() { return model::default_models_path(); }

// A directory that already exists is no error, so this can be called repeatedly for the same
// cache.
std::expected<Api, ModelError> get_api(const fs::path& cache_dir) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return std::unexpected(ModelError::path(IoError(ec), cache_dir));
  return Api(cache_dir);
}

// "org/name" at "main" gives "models--org--name/snapshots/main". A "/" in the revision is kept, so
// "refs/pr/1" makes nested directories. An absolute revision would replace everything before it
// when joined, so purge_cache checks its arguments before calling this.
fs::path cache_file_path(const fs::path& base, std::string_view repo_id, std::string_view revision) {
  std::string dir = "models--";
  for (char c : repo_id) {
    if (c == '/')
      dir += "--";
    else
      dir += c;
  }
  return base / dir / "snapshots" / fs::path(std::string(revision));
}

// The file lies beside its target, and the process id keeps two processes on different names.
// Calls for one path within a process give the same name.
fs::path tmp_path_for(const fs::path& path) {
  return path.parent_path() / std::format("{}.ovra-download-{}.tmp", own_name(path), getpid());
}

fs::path sidecar_path_for(const fs::path& path) {
  return path.parent_path() / std::format("{}.ovra-meta", own_name(path));
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: a signed one from 0x80 up would give a negative index after the
  // shift. A space becomes "%20". "%" is escaped too, so text that is already encoded gets encoded
  // twice.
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
  std::string encoded_revision;
  // Splitting at "/" is needed because percent_encode_path leaves it alone; "refs/pr/1" becomes
  // "refs%2Fpr%2F1".
  for (std::string_view part = revision;;) {  // one segment: "/" is encoded too
    auto slash = part.find('/');
    encoded_revision += percent_encode_path(part.substr(0, slash));
    if (slash == std::string_view::npos) break;
    encoded_revision += "%2F";
    part.remove_prefix(slash + 1);
  }
  std::string text = std::format("{}/{}/resolve/{}/{}", endpoint, percent_encode_path(repo_id), encoded_revision,
                                 percent_encode_path(filename));

  http::CurlUrl handle = http::make_curl_url();
  if (!handle) return std::unexpected(HfDownloadError::invalid_endpoint("out of memory"));
  // libcurl parses the assembled text and the result is read back from it, so a malformed endpoint
  // is reported here. The flag lets through schemes that libcurl itself does not support.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(HfDownloadError::invalid_endpoint(curl_url_strerror(rc)));
  auto url = http::curl_url_part(handle.get(), CURLUPART_URL);
  if (!url) return std::unexpected(HfDownloadError::invalid_endpoint(curl_url_strerror(url.error())));
  return std::move(*url);
}

std::expected<void, HfDownloadError> reject_path_traversal(std::string_view value, std::string_view label) {
  if (value.empty()) return std::unexpected(HfDownloadError::invalid_path(std::format("{} is empty", label)));
  if (value.starts_with('/'))
    return std::unexpected(
        HfDownloadError::invalid_path(std::format("{} {} must not be absolute", label, debug_quoted(value))));
  std::size_t start = 0;
  // Whole components are compared, so "v1..2" passes while "a/../b" and "a\..\b" are refused. The
  // "<=" also covers the empty component after a final separator.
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

// Works on the text of the paths alone and follows no symbolic links. With base "/c", the path
// "/c/a/../../x" reduces to "/x" and is refused.
std::expected<void, HfDownloadError> ensure_path_inside(const fs::path& base, const fs::path& path) {
  std::vector<fs::path> kept;
  for (const auto& c : components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      // Above a relative path's start a ".." is kept, so that it can never match the base.
      if (!kept.empty() && kept.back() != "..") {
        // The parent of the root is the root, so ".." there is dropped without removing anything.
        if (kept.back() != path.root_directory()) kept.pop_back();
        continue;
      }
    }
    kept.push_back(c);
  }
  std::vector<fs::path> prefix = components(base);
  // Comparing by component keeps "/cache2" out of "/cache". A path equal to the base counts as
  // inside.
  bool inside = prefix.size() <= kept.size();
  for (std::size_t i = 0; inside && i < prefix.size(); ++i) inside = prefix[i] == kept[i];
  if (!inside)
    return std::unexpected(HfDownloadError::invalid_path(
        std::format("resolved path {} escapes cache base {}", debug_quoted(path.native()), debug_quoted(base.native()))));
  return {};
}

// All checks on the names come before the first file-system call, since what follows deletes a
// whole tree.
std::expected<void, ModelError> purge_cache(const fs::path& cache_dir, std::string_view model_name,
                                            std::string_view revision) {
  auto refused = [](const HfDownloadError& e) { return std::unexpected(ModelError(e.message())); };
  if (auto ok = reject_path_traversal(model_name, "model_name"); !ok) return refused(ok.error());
  if (auto ok = reject_path_traversal(revision, "revision"); !ok) return refused(ok.error());
  fs::path dir = cache_file_path(cache_dir, model_name, revision);
  if (auto ok = ensure_path_inside(cache_dir, dir); !ok) return refused(ok.error());

  std::error_code ec;
  (void)fs::symlink_status(dir, ec);
  if (ec) return {};  // nothing cached
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(ModelError::path(IoError(ec), dir));

  // The directories above that became empty, up to (not including) the base.
  const fs::path base = cache_dir.lexically_normal();
  // For revision "refs/pr/1" this climbs through "refs/pr", "refs", "snapshots" and the
  // repository's directory, and stops at the first one that still has an entry.
  for (fs::path up = dir.parent_path(); !up.empty(); up = up.parent_path()) {
    fs::path normal = up.lexically_normal();
    if (components(normal) == components(base) || !ensure_path_inside(cache_dir, up)) break;
    (void)fs::symlink_status(up, ec);
    if (ec) {
      // The root is its own parent, so without this test the climb would never end.
      if (up == up.parent_path()) break;
      continue;
    }
    fs::directory_iterator it(up, ec);
    if (!ec && it != fs::directory_iterator()) break;
    // fs::remove refuses a directory that is not empty, so an entry added since the listing
    // survives. A failure here just ends the climb: the snapshot is already gone and the purge
    // still succeeds.
    if (!fs::remove(up, ec) || ec) break;
    if (up == up.parent_path()) break;
  }
  return {};
}

std::string display_url(std::string_view url) {
  std::string prefix = std::string(DEFAULT_ENDPOINT) + "/";
  if (!url.starts_with(prefix)) return std::string(url);
  std::string_view rest = url.substr(prefix.size());
  auto resolve = rest.find("/resolve/");
  if (resolve != std::string_view::npos) {
    // 9 is the length of "/resolve/". file_url encodes "/" inside the revision, so the next "/"
    // ends it: "org/name/resolve/main/a/b.json" becomes "org/name/a/b.json". Without that pattern
    // just the endpoint is cut off.
    auto after = rest.find('/', resolve + 9);
    if (after != std::string_view::npos)
      return std::format("{}/{}", rest.substr(0, resolve), rest.substr(after + 1));
  }
  return std::string(rest);
}

// The unit is chosen before rounding, so 1'048'575 prints as "1024.0 KB", not "1.0 MB". Sizes
// above the GB range stay in GB.
std::string fmt_bytes(std::uint64_t n) {
  auto d = static_cast<double>(n);
  if (n < 1024) return std::format("{} B", n);
  if (n < 1024ull * 1024) return std::format("{:.1f} KB", d / 1024);
  if (n < 1024ull * 1024 * 1024) return std::format("{:.1f} MB", d / (1024.0 * 1024));
  return std::format("{:.1f} GB", d / (1024.0 * 1024 * 1024));
}

}  // namespace ovra::model::hub
