// How an Azure store authenticates: the credential its settings select, and the token flows that
// fetch one at build (a client secret or a federated token at the authority host, the managed
// identity endpoint, the Azure CLI). Every host contacted passes the stores' allow-list first.
#pragma once

#include "storage/azure/options.hpp"
#include "storage/http/store_http.hpp"
#include "storage/object_store/error.hpp"
#include "runtime/egress/allowlist.hpp"
#include "runtime/egress/http.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace ovra::storage::azure {

enum class Flow { Unsigned, SharedKey, Bearer, Sas, ClientSecret, FederatedToken, AzureCli, ManagedIdentity };

// The options that act as the server's own identity: honoured only on a location a superuser owns
// (and not from the mapping of a role that is not one), whoever calls. The managed identity that a location without
// any credential falls back to asks `honoured("managed identity")`.
bool is_host_identity_key(std::string_view setting);

// The flow the settings select; "MicrosoftAzure" errors for an option not honoured here, the Fabric
// token service's options, and an incomplete client secret.
std::expected<Flow, ObjectStoreError> select_flow(const Settings& settings, const std::function<bool(std::string_view)>& honoured);

// The request a token flow sends; for the flows fetched over HTTP only.
struct TokenRequest {
  std::string source;  // named in errors
  runtime::http::Method method = runtime::http::Method::Get;
  std::string url;
  runtime::http::Headers headers;
  std::string body;
};
std::expected<TokenRequest, ObjectStoreError> token_request(Flow flow, const Settings& settings);

// The bearer token of a fetched flow, its requests made with the location's HTTP settings.
std::expected<std::string, ObjectStoreError> fetch_token(Flow flow, const Settings& settings, const HttpOptions& options,
                                                        std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot);

// How long the Azure CLI may take before it is killed.
inline constexpr std::chrono::seconds CLI_TIME_LIMIT{30};

}  // namespace ovra::storage::azure
