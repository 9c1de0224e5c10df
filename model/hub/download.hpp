// Resumable, verified downloads of model-hub files into the cache. A file reaches its final path
// only after its length (when known) and its SHA-256 (when the hub publishes one) matched, and at
// least one of the two must be known. Interrupted transfers resume with a Range request; attempts
// are bounded by the host's retry ceiling and by three attempts in a row without progress.
// Several processes may fetch one file at once: each writes its own temporary file (the process
// id is in its name) and moves it into place with an atomic rename.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"
#include "model/hub/cache.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::model::hub {

// The sidecar beside a cached file: {"size":N,"sha256":"…"|null,"version":1}.
struct SidecarMeta {
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::uint32_t version = 1;
  bool operator==(const SidecarMeta&) const = default;
};

// The sidecar's text; none when it is malformed (an object with the three keys, unknown keys
// ignored, or an array of the three values; duplicates, wrong types, missing keys are malformed).
std::optional<SidecarMeta> parse_sidecar(std::string_view text);
std::string sidecar_text(const SidecarMeta& meta);

// What the hub's HEAD answer tells about a file.
struct HfMetadata {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> sha256;  // 64 lowercase hex digits
};

// Never fails: every problem yields an empty record.
HfMetadata fetch_hf_metadata(std::string_view url);

// The SHA-256 in an X-Linked-Etag value, lowercase; none for anything else (a git blob id too).
std::optional<std::string> parse_x_linked_etag_sha256(const std::string* value);

// The total of a "bytes a-b/total" Content-Range value.
std::optional<std::uint64_t> parse_content_range_total(std::string_view text);

// The file's SHA-256 as 64 lowercase hex digits.
std::expected<std::string, IoError> hash_file(const std::filesystem::path& path);

// Whether a cached file may be used: true without a readable sidecar, else whether its size is the
// sidecar's. A malformed sidecar is removed (with a warning) and the file trusted.
bool cached_file_matches_sidecar(const std::filesystem::path& path);

// Downloads `url` to `dest` (whose directory exists); success at once when `dest` exists.
std::expected<void, HfDownloadError> download_to(std::string_view url, const std::filesystem::path& dest);

}  // namespace ovra::model::hub
