// Credentials from the host's identity: a web-identity token exchanged at STS, a container's
// credential endpoint, or the instance metadata service (IMDSv2, v1 only when allowed). Each host
// contacted passes the stores' allow-list first. Called on the backend thread at build.
#pragma once

#include "storage/http/store_http.hpp"
#include "storage/object_store/error.hpp"
#include "storage/s3/options.hpp"
#include "storage/s3/sigv4.hpp"
#include "model/egress/allowlist.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <memory>

namespace ovra::storage::s3 {

std::expected<Credentials, ObjectStoreError> fetch_host_credentials(const Settings& settings, const std::string& region,
                                                                   const HttpOptions& options,
                                                                   std::shared_ptr<const egress::ActiveAllowlist> snapshot);

// A token file's text without its trailing line end and spaces, or why it cannot be read.
std::expected<std::string, std::string> read_file(const std::string& path);

// The text of the first element `name` in `xml` ("" when there is none).
std::string xml_text(std::string_view xml, std::string_view name);

}  // namespace ovra::storage::s3
