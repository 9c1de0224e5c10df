/*
 * Sorts a storage URL into a store kind by its scheme and, for https, by its host. The presence of
 * a host is settled early: file and memory must have none, the other schemes need one. An https
 * host under none of the listed cloud domains counts as plain HTTP.
 */
#include "storage/factory/url_kind.hpp"

namespace ovra::storage {

namespace {

// The domain must follow a dot and at least one more character: x.amazonaws.com matches,
// amazonaws.com and notamazonaws.com do not.
bool host_ends_with(const std::string& host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<UrlKind> classify_url(const Url& url) {
  const std::string& scheme = url.scheme();
  const bool host = url.has_host();
  if (scheme == "file") return host ? std::nullopt : std::optional(UrlKind::Local);
  if (scheme == "memory") return host ? std::nullopt : std::optional(UrlKind::Memory);
  if (!host) return std::nullopt;
  if (scheme == "s3" || scheme == "s3a") return UrlKind::S3;
  if (scheme == "gs") return UrlKind::Gcs;
  if (scheme == "az" || scheme == "adl" || scheme == "azure" || scheme == "abfs" || scheme == "abfss") return UrlKind::Azure;
  if (scheme == "https") {
    const std::string& h = *url.host();
    for (auto domain : {"blob.core.windows.net", "dfs.core.windows.net", "blob.fabric.microsoft.com", "dfs.fabric.microsoft.com"})
      if (host_ends_with(h, domain)) return UrlKind::Azure;
    for (auto domain : {"amazonaws.com", "r2.cloudflarestorage.com"})
      if (host_ends_with(h, domain)) return UrlKind::S3;
    return UrlKind::Http;
  }
  // Plain http is not compared with the cloud domains.
  if (scheme == "http") return UrlKind::Http;
  return std::nullopt;
}

}  // namespace ovra::storage
