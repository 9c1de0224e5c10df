// Absolute URLs as the URL Standard parses and writes them, for the forms storage locations take,
// and the joining of a location's URL with a volume's path.
#pragma once

#include "ovra/cpp_only.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::storage {

class Url {
 public:
  // The URL parser's message on failure (e.g. "relative URL without a base").
  static std::expected<Url, std::string> parse(std::string_view input);

  const std::string& scheme() const noexcept { return scheme_; }
  // Null when the URL has no authority; may be empty ("memory:///").
  const std::optional<std::string>& host() const noexcept { return host_; }
  bool has_host() const noexcept { return host_ && !host_->empty(); }
  // A URL whose path is opaque (urn:x, mailto:a) takes no path segments.
  bool cannot_be_a_base() const noexcept { return opaque_; }
  // The path as written, percent-encoded ("/a/b/", or the opaque text).
  std::string path() const;
  std::string serialize() const;

  // This URL with `path`'s pieces appended as segments; nothing when it cannot be a base.
  std::optional<Url> join_path(std::string_view path) const;

 private:
  std::string scheme_;
  std::string userinfo_;  // with its trailing "@", or empty
  std::optional<std::string> host_;
  std::string port_;  // without ":"
  bool opaque_ = false;
  std::string opaque_path_;
  std::vector<std::string> segments_;  // of a hierarchical path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// "storage location URL '{}' cannot be a base (cannot append path segments)"
struct CannotBeABaseUrlError {
  std::string url;
  std::string message() const;
  std::string debug() const;
};

std::expected<std::string, CannotBeABaseUrlError> join_storage_url(const Url& url, const std::optional<std::string>& path);

}  // namespace ovra::storage
