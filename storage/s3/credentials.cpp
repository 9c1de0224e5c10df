/*
 * Obtains S3 credentials from one of three host identity sources and turns the answer into a key
 * id, a secret, an optional token and an optional expiry. fetch_host_credentials picks a single
 * source from the settings, and a failure there is final: the next source is not tried. Each
 * source builds one Fetcher, which carries the name used in error texts and the HTTP client that
 * its requests share. The STS answer is read as XML, the other two as JSON through from_json.
 */
#include "storage/s3/credentials.hpp"

#include "storage/http/store_requests.hpp"
#include "storage/object_store/paged_list.hpp"

#include <nlohmann/json.hpp>

#include <format>

namespace ovra::storage::s3 {

namespace {

ObjectStoreError failure(std::string_view source, std::string_view reason) {
  return ObjectStoreError::generic("S3", std::format("Error fetching credentials from {}: {}", source, reason));
}

std::string form_encode(std::string_view text) { return uri_encode(text, false); }

// Requests to one credential source under the location's HTTP settings as credential_source_options
// adapts them: each host checked first, no redirect followed, only a 2xx answer given.
class Fetcher {
 public:
  // Nothing is opened here. The adapted options and the snapshot are kept until the first send
  // needs a client.
  Fetcher(std::string source, const HttpOptions& options, std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot, bool live_check)
      : source_(std::move(source)), options_(credential_source_options(options)), snapshot_(std::move(snapshot)), live_check_(live_check) {}

  // Sends one request. The order matters: the URL's host is read and checked before the request is
  // made, so a refused host ends the call before anything is sent to it.
  std::expected<runtime::http::Response, ObjectStoreError> send(runtime::http::Method method, const std::string& url, runtime::http::Headers headers,
                                                       std::string body = {}) {
    auto parsed = runtime::egress::url_host(url);
    if (!parsed) return std::unexpected(failure(source_, parsed.error().message()));
    // The URL comes from settings, so it goes through redact_urls before it enters an error text.
    if (!*parsed) return std::unexpected(failure(source_, std::format("the URL \"{}\" has no host", redact_urls(url))));
    // Checked for each request and not once per Fetcher, because the host is taken from the URL of
    // the call.
    if (live_check_)
      if (auto allowed = check_store_host((*parsed)->text); !allowed) return std::unexpected(allowed.error());
    // Opened on first use and then kept, so the three requests of instance() share one client. A
    // failed open leaves http_ empty, and the next send tries again.
    if (!http_) {
      auto http = StoreHttp::open("S3", options_, snapshot_);
      if (!http) return std::unexpected(http.error());
      http_ = std::move(*http);
    }
    return credential_answer(*http_, method, url, headers, std::move(body),
                             [this](std::string_view reason) { return failure(source_, reason); });
  }

  const std::string& source() const { return source_; }

 private:
  std::string source_;
  HttpOptions options_;
  std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot_;
  bool live_check_;
  std::shared_ptr<StoreHttp> http_;
};

// The expiry a source wrote, if any; one that cannot be read counts as none, so that credentials are
// not fetched again for every request.
std::optional<std::chrono::system_clock::time_point> expiry(std::string_view text) {
  // An absent expiry arrives here as empty text. None has the effect that the store installs no
  // refresh for these credentials.
  return text.empty() ? std::nullopt : parse_iso_time(text);
}

// Shared by the container and instance sources, whose answers use the same field names. Text that
// is not JSON and JSON of another kind, such as an array, end in the same error.
std::expected<HostCredentials, ObjectStoreError> from_json(const Fetcher& fetcher, const std::string& body) {
  auto doc = json_answer(body);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(failure(fetcher.source(), "the answer is not a JSON object"));
  // A missing field and a field that is not a string both read as empty: "Token": null gives "".
  // Without the is_string test, get would throw on such a value.
  auto text = [&doc](const char* name) -> std::string {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Credentials out{text("AccessKeyId"), text("SecretAccessKey"), std::nullopt};
  if (out.key_id.empty() || out.secret.empty()) return std::unexpected(failure(fetcher.source(), "the answer holds no credentials"));
  // An empty token must stay unset, because sign() adds the x-amz-security-token header whenever
  // the optional holds a value, even an empty one.
  if (auto token = text("Token"); !token.empty()) out.token = token;
  return HostCredentials{std::move(out), expiry(text("Expiration"))};
}

// Needs aws_web_identity_token_file to be set, since its value is dereferenced without a test;
// fetch_host_credentials calls this only then. The file is read again on each call, so a refresh
// picks up a token that has been replaced in the meantime.
std::expected<HostCredentials, ObjectStoreError> web_identity(const Settings& settings, const std::string& region,
                                                              const HttpOptions& options,
                                                              std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot, bool live_check) {
  Fetcher fetcher("STS", options, std::move(snapshot), live_check);
  auto token = read_credential_file(*setting_value(settings, "aws_web_identity_token_file"));
  if (!token) return std::unexpected(failure(fetcher.source(), token.error()));
  const std::string* arn = setting_value(settings, "aws_role_arn");
  if (!arn) return std::unexpected(failure(fetcher.source(), "no role ARN (aws_role_arn) for the web identity"));
  const std::string* session_name = setting_value(settings, "aws_role_session_name");
  const std::string* endpoint = setting_value(settings, "aws_endpoint_url_sts");
  const std::string url = endpoint ? *endpoint : std::format("https://sts.{}.amazonaws.com/", region);
  // The request is not signed, as the web identity token is itself the proof. The three values are
  // encoded because they are free text inside a form body: a role ARN holds colons and a slash.
  const std::string body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + form_encode(*arn) +
                           "&RoleSessionName=" + form_encode(session_name ? *session_name : "ovra") +
                           "&WebIdentityToken=" + form_encode(*token);
  runtime::http::Headers headers;
  headers.add("Content-Type", "application/x-www-form-urlencoded");
  auto response = fetcher.send(runtime::http::Method::Post, url, headers, body);
  if (!response) return std::unexpected(response.error());
  Credentials out{xml_text(response->body, "AccessKeyId"), xml_text(response->body, "SecretAccessKey"), std::nullopt};
  if (out.key_id.empty() || out.secret.empty()) return std::unexpected(failure(fetcher.source(), "the answer holds no credentials"));
  if (auto session = xml_text(response->body, "SessionToken"); !session.empty()) out.token = session;
  return HostCredentials{std::move(out), expiry(xml_text(response->body, "Expiration"))};
}

std::expected<HostCredentials, ObjectStoreError> container(const Settings& settings, const HttpOptions& options,
                                                           std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot, bool live_check) {
  Fetcher fetcher("the container credential endpoint", options, std::move(snapshot), live_check);
  const std::string* full = setting_value(settings, "aws_container_credentials_full_uri");
  const std::string url = full ? *full : "http://169.254.170.2" + *setting_value(settings, "aws_container_credentials_relative_uri");
  runtime::http::Headers headers;
  // The token is optional, but a configured file that cannot be read stops the fetch instead of
  // sending the request without authorization. Its text becomes the whole header value, with no
  // scheme word put in front.
  if (const std::string* file = setting_value(settings, "aws_container_authorization_token_file")) {
    auto token = read_credential_file(*file);
    if (!token) return std::unexpected(failure(fetcher.source(), token.error()));
    headers.add("Authorization", *token);
  }
  auto response = fetcher.send(runtime::http::Method::Get, url, headers);
  if (!response) return std::unexpected(response.error());
  return from_json(fetcher, response->body);
}

// Makes three requests in a fixed order: a PUT for a session token, a GET for the name of the
// attached role and a GET for that role's credentials. The two GETs carry the session token if one
// was given.
std::expected<HostCredentials, ObjectStoreError> instance(const Settings& settings, const HttpOptions& options,
                                                          std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot, bool live_check) {
  Fetcher fetcher("the instance metadata service", options, std::move(snapshot), live_check);
  const std::string* endpoint = setting_value(settings, "aws_metadata_endpoint");
  std::string base = endpoint ? *endpoint : "http://169.254.169.254";
  while (base.ends_with('/')) base.pop_back();
  runtime::http::Headers headers;
  runtime::http::Headers token_request;
  token_request.add("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = fetcher.send(runtime::http::Method::Put, base + "/latest/api/token", token_request);
  // Whatever made the token request fail leads to the fallback test. Only the exact values "true"
  // and "1" let the fetch go on, and then headers stays empty, so the two GETs are sent without a
  // token.
  if (token) {
    headers.add("X-aws-ec2-metadata-token", token->body);
  } else {
    const std::string* fallback = setting_value(settings, "aws_imdsv1_fallback");
    if (!fallback || (*fallback != "true" && *fallback != "1")) return std::unexpected(token.error());
  }
  const std::string roles_url = base + "/latest/meta-data/iam/security-credentials/";
  auto roles = fetcher.send(runtime::http::Method::Get, roles_url, headers);
  if (!roles) return std::unexpected(roles.error());
  // Only the first line counts: "app\nother" gives "app". Without a line break find returns npos,
  // and substr takes the whole body.
  std::string role = roles->body.substr(0, roles->body.find('\n'));
  if (role.empty()) return std::unexpected(failure(fetcher.source(), "no role is attached"));
  auto credentials = fetcher.send(runtime::http::Method::Get, roles_url + uri_encode(role, false), headers);
  if (!credentials) return std::unexpected(credentials.error());
  return from_json(fetcher, credentials->body);
}

}  // namespace

// Web identity comes first, then the container endpoint. The instance service is the default and
// needs no setting, so it is also what a host without any identity settings ends up asking.
std::expected<HostCredentials, ObjectStoreError> fetch_host_credentials(const Settings& settings, const std::string& region,
                                                                       const HttpOptions& options,
                                                                       std::shared_ptr<const runtime::egress::ActiveAllowlist> snapshot,
                                                                       bool live_check) {
  if (setting_value(settings, "aws_web_identity_token_file")) return web_identity(settings, region, options, std::move(snapshot), live_check);
  if (setting_value(settings, "aws_container_credentials_full_uri") || setting_value(settings, "aws_container_credentials_relative_uri"))
    return container(settings, options, std::move(snapshot), live_check);
  return instance(settings, options, std::move(snapshot), live_check);
}

}  // namespace ovra::storage::s3
