/*
 * Chooses how an Azure store authenticates and fetches a bearer token where the choice calls for
 * one. select_flow turns the settings into a Flow, refusing unsupported options and host-identity
 * options that are not honoured. fetch_token then either runs the Azure CLI or sends the request
 * that token_request builds, and takes the token out of the JSON answer. token_request
 * dereferences settings without testing them, so it relies on the checks select_flow has made for
 * the same settings. No token is kept between calls.
 */
#include "storage/azure/credentials.hpp"

#include "storage/http/store_requests.hpp"
#include "storage/http/request_url.hpp"
#include "runtime/host/hooks.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <format>

// POSIX leaves this declaration to the program. run_azure_cli passes it on, so the CLI sees this
// process's environment.
extern char** environ;

namespace ovra::storage::azure {

namespace {

// The authority host's v2.0 endpoint takes a scope, which ends in "/.default"; the managed
// identity endpoint and the CLI take the plain resource below.
constexpr std::string_view STORAGE_SCOPE = "https://storage.azure.com/.default";
constexpr std::string_view STORAGE_RESOURCE = "https://storage.azure.com";
constexpr std::string_view DEFAULT_AUTHORITY = "https://login.microsoftonline.com";
constexpr std::string_view DEFAULT_MSI_ENDPOINT = "http://169.254.169.254/metadata/identity/oauth2/token";
// Far above what a token answer holds.
constexpr std::size_t MAX_CLI_OUTPUT = 1 << 20;

ObjectStoreError azure_error(std::string_view text) { return ObjectStoreError::generic("MicrosoftAzure", text); }
// `source` is a phrase that fits the sentence, as in "Error fetching a token from the Azure CLI:
// the answer holds no accessToken".
ObjectStoreError failure(std::string_view source, std::string_view reason) {
  return azure_error(std::format("Error fetching a token from {}: {}", source, reason));
}

std::string form_encode(std::string_view text) { return uri_encode(text, false); }

// The string member `name` of a JSON object's text ("" when there is none).
std::string json_member(const std::string& text, const char* name) {
  auto doc = json_answer(text);
  // Unparsable text, a non-object, a missing member and a member that is not a string all end as
  // "", which fetch_token reports as an answer without a token.
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tenant id must be set, which select_flow ensures for both flows that come here. Slashes at
// the end of the host are dropped, so tenant "abc" always adds exactly "/abc/oauth2/v2.0/token".
std::string authority_token_url(const Settings& settings) {
  const std::string* host = setting_value(settings, "azure_storage_authority_host");
  std::string base = host ? *host : std::string(DEFAULT_AUTHORITY);
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + form_encode(*setting_value(settings, "azure_storage_tenant_id")) + "/oauth2/v2.0/token";
}

// Runs the Azure CLI with a fixed argument list, no shell, its input empty and its errors dropped;
// killed when it outlives the time limit or the statement is canceled (looked at every tenth of a
// second). Its standard output, or why there is none.
std::expected<std::string, std::string> run_azure_cli() {
  int out[2];
  // Close-on-exec keeps both ends out of other programs this process starts. The copy that the
  // file actions make on descriptor 1 does not carry the flag, so it survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // data() can serve as a C string here because the view covers a whole literal. The null pointer
  // ends the list.
  const char* argv[] = {"az", "account", "get-access-token", "--output", "json", "--resource", STORAGE_RESOURCE.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns its error number and does not report through errno; `az` is looked up on
  // the PATH.
  int spawned = posix_spawnp(&pid, "az", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end: while it held one, the read below would never see the
  // end of the output.
  close(out[1]);
  // No child exists in this case, so there is nothing to wait for.
  if (spawned != 0) {
    close(out[0]);
    return std::unexpected("the Azure CLI (az) could not be started");
  }
  std::string text;
  bool timed_out = false, too_long = false, canceled = false;
  // One deadline covers the whole run, so output that trickles in does not extend it. The steady
  // clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + CLI_TIME_LIMIT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remainder is cut to whole milliseconds, so 0.4 ms counts as expired. poll therefore gets
    // at least 1, and never a negative value, which would mean waiting without limit.
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (runtime::host::cancel::is_canceled()) {
      canceled = true;
      break;
    }
    pollfd fd{out[0], POLLIN, 0};
    // Waits 100 ms at most, or what is left if that is less (40 ms left waits 40), so that the
    // deadline and the cancel are looked at again.
    int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A closed pipe also wakes poll, and the read then returns 0: the normal end of the loop. A
    // read error ends it too, and the exit status decides below.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after the append, so the text can pass the limit by up to one buffer, 4096 bytes,
    // before the loop stops.
    if (text.size() > MAX_CLI_OUTPUT) {
      too_long = true;
      break;
    }
  }
  close(out[0]);
  // After a normal end of output the CLI is left to exit by itself, so that its own status can be
  // read.
  if (timed_out || too_long || canceled) kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped on each path, killed or not, so that it does not stay behind as a zombie;
  // a signal just restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // These reasons go before the exit status, because a child killed above would otherwise be
  // reported as "failed (status -1)".
  if (timed_out) return std::unexpected(std::format("the Azure CLI did not answer within {} seconds", CLI_TIME_LIMIT.count()));
  if (too_long) return std::unexpected("the Azure CLI's answer is too long");
  if (canceled) return std::unexpected("the wait for the Azure CLI was canceled");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::format("the Azure CLI failed (status {})", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return text;
}

}  // namespace

// Compares the canonical names that map_options_into_azure_config_keys produces; an alias such as
// "msi_endpoint" does not match here.
bool is_host_identity_key(std::string_view setting) {
  return setting == "azure_msi_endpoint" || setting == "azure_object_id" || setting == "azure_msi_resource_id" ||
         setting == "azure_federated_token_file" || setting == "azure_use_azure_cli";
}

std::expected<Flow, ObjectStoreError> select_flow(const Settings& settings, const std::function<bool(std::string_view)>& honoured) {
  // The whole set is examined before any flow is chosen, so a host-identity option that is not
  // honoured is an error even beside an account key that would have won. Its value does not
  // matter: azure_use_azure_cli set to false is refused as well.
  for (const auto& [setting, _] : settings) {
    // Nothing here can reach or test the Fabric token service.
    if (setting.starts_with("azure_fabric_")) return std::unexpected(azure_error(std::format("option '{}' is not supported", setting)));
    if (is_host_identity_key(setting) && !honoured(setting))
      return std::unexpected(azure_error(std::format("option '{}' is only honoured on a storage location owned by a superuser", setting)));
  }
  // From here on the order is the precedence: with both a client secret and a SAS token set, the
  // secret is used.
  if (setting_is_true(settings, "azure_skip_signature")) return Flow::Unsigned;
  if (setting_value(settings, "azure_storage_token")) return Flow::Bearer;
  if (setting_value(settings, "azure_storage_account_key")) return Flow::SharedKey;
  const bool client = setting_value(settings, "azure_storage_client_id") != nullptr;
  const bool tenant = setting_value(settings, "azure_storage_tenant_id") != nullptr;
  if (setting_value(settings, "azure_storage_client_secret")) {
    // A half-set client secret stops here and does not fall through to a later credential.
    // token_request depends on this when it dereferences both ids.
    if (!client || !tenant) return std::unexpected(azure_error("a client secret needs azure.client_id and azure.tenant_id"));
    return Flow::ClientSecret;
  }
  if (setting_value(settings, "azure_federated_token_file")) {
    if (!client || !tenant) return std::unexpected(azure_error("a federated token needs azure.client_id and azure.tenant_id"));
    return Flow::FederatedToken;
  }
  if (setting_value(settings, "azure_storage_sas_key")) return Flow::Sas;
  if (setting_is_true(settings, "azure_use_azure_cli")) return Flow::AzureCli;
  // An account key was looked for above, so SharedKey is chosen here with no
  // azure_storage_account_key in the settings.
  if (setting_is_true(settings, "azure_storage_use_emulator")) return Flow::SharedKey;
  // A client id without a secret or token file can also end here; token_request then sends it to
  // name the identity wanted.
  if (!honoured("managed identity"))
    return std::unexpected(azure_error("no credentials: set azure.account_key, azure.sas_token, azure.token or a client secret, or azure.skip_signature"));
  return Flow::ManagedIdentity;
}

// Builds the request without sending it; the one outside access is reading the federated token
// file.
std::expected<TokenRequest, ObjectStoreError> token_request(Flow flow, const Settings& settings) {
  TokenRequest request;
  switch (flow) {
    case Flow::ClientSecret:
    case Flow::FederatedToken: {
      request.source = "the authority host";
      request.method = runtime::http::Method::Post;
      request.url = authority_token_url(settings);
      request.headers.add("Content-Type", "application/x-www-form-urlencoded");
      request.body = "client_id=" + form_encode(*setting_value(settings, "azure_storage_client_id")) + "&scope=" + form_encode(STORAGE_SCOPE) +
                     "&grant_type=client_credentials";
      if (flow == Flow::ClientSecret) {
        request.body += "&client_secret=" + form_encode(*setting_value(settings, "azure_storage_client_secret"));
      } else {
        // The file is read anew for each request, so a token that has been replaced on disk is
        // picked up by the next fetch.
        auto assertion = read_credential_file(*setting_value(settings, "azure_federated_token_file"));
        if (!assertion) return std::unexpected(failure(request.source, assertion.error()));
        request.body += "&client_assertion_type=" + form_encode("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
                        "&client_assertion=" + form_encode(*assertion);
      }
      return request;
    }
    case Flow::ManagedIdentity: {
      request.source = "the managed identity endpoint";
      const std::string* endpoint = setting_value(settings, "azure_msi_endpoint");
      // A configured endpoint replaces the default whole, and the query is appended to it
      // directly, so it must not bring a "?" of its own.
      request.url = (endpoint ? *endpoint : std::string(DEFAULT_MSI_ENDPOINT)) + "?api-version=2019-08-01&resource=" +
                    form_encode(STORAGE_RESOURCE);
      // These select one identity where a host has several; an object id of "42" adds
      // "&object_id=42", and with none set the endpoint decides.
      for (auto [setting, name] : {std::pair{"azure_storage_client_id", "client_id"}, std::pair{"azure_object_id", "object_id"},
                                   std::pair{"azure_msi_resource_id", "msi_res_id"}})
        if (const std::string* value = setting_value(settings, setting)) request.url += std::format("&{}={}", name, form_encode(*value));
      // The metadata service rejects requests that lack this header.
      request.headers.add("Metadata", "true");
      return request;
    }
    default:
      return std::unexpected(azure_error("this credential is not fetched over HTTP"));
  }
}

std::expected<std::string, ObjectStoreError> fetch_token(Flow flow, const Settings& settings, const HttpOptions& options,
                                                        std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot) {
  // Handled before token_request, which refuses this flow. The CLI spells the member accessToken,
  // the HTTP answers access_token.
  if (flow == Flow::AzureCli) {
    auto answer = run_azure_cli();
    if (!answer) return std::unexpected(failure("the Azure CLI", answer.error()));
    std::string token = json_member(*answer, "accessToken");
    if (token.empty()) return std::unexpected(failure("the Azure CLI", "the answer holds no accessToken"));
    return token;
  }
  auto request = token_request(flow, settings);
  if (!request) return std::unexpected(request.error());
  // The host first by name under the list the stores' source gives now, then the whole request under
  // the build's snapshot. The managed-identity endpoint speaks plain http by nature.
  auto host = runtime::egress::url_host(request->url);
  // Two separate cases: a URL that cannot be parsed, and one that parses but names no host.
  if (!host) return std::unexpected(failure(request->source, host.error().message()));
  if (!*host) return std::unexpected(failure(request->source, "its URL has no host"));
  if (auto allowed = check_store_host((*host)->text); !allowed) return std::unexpected(allowed.error());
  auto http = StoreHttp::open("MicrosoftAzure", credential_source_options(options), std::move(snapshot));
  if (!http) return std::unexpected(http.error());
  // The body is moved out, but the callback still reads request->source, so `request` has to
  // outlive this call.
  auto response = credential_answer(**http, request->method, request->url, request->headers, std::move(request->body),
                                    [&request](std::string_view reason) { return failure(request->source, reason); });
  if (!response) return std::unexpected(response.error());
  std::string token = json_member(response->body, "access_token");
  if (token.empty()) return std::unexpected(failure(request->source, "the answer holds no access_token"));
  return token;
}

}  // namespace ovra::storage::azure
