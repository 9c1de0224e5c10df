// The egress-checked clients: builders, URL checks before anything is sent.
#include "runtime/egress/client.hpp"

#include <cstdlib>
#include <stdexcept>

namespace ovra::runtime::egress {

namespace {

// An unset variable makes getenv return null, from which a std::string must not be built. Unset
// and empty both come out as "", and the session then leaves libcurl's own setting alone.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

EgressClientBuilder::EgressClientBuilder() {
  // Taken on the constructing thread, so a LocalAddressScope counts only if it is alive here, not
  // at build().
  config_.snapshot = snapshot_active();
  // The TLS layer honours these as OpenSSL does: each replaces the system's file or directory.
  config_.ca_file = env_or_empty("SSL_CERT_FILE");
  config_.ca_dir = env_or_empty("SSL_CERT_DIR");
}

EgressClientBuilder& EgressClientBuilder::add_root_certificate(http::Certificate certificate) {
  config_.extra_roots.push_back(std::move(certificate));
  return *this;
}

EgressClientBuilder& EgressClientBuilder::skip_tls_verification() {
  // Part of the pool key, so a connection opened without verification is never handed to a client
  // that verifies.
  config_.verify_tls = false;
  return *this;
}

EgressClientBuilder& EgressClientBuilder::max_body_size(std::size_t bytes) {
  config_.max_body_size = bytes;
  return *this;
}

std::expected<EgressClient, http::Error> EgressClientBuilder::build() {
  // The move empties config_, snapshot included, so a builder is good for one build().
  auto session = http::make_session(std::move(config_));
  if (!session) return std::unexpected(session.error());
  return EgressClient(std::move(*session));
}

std::expected<EgressClient, http::Error> EgressClient::lane() const {
  // Passes a copy of the settings, snapshot included. The pool lends a session to one client at a
  // time, so this one's is never returned.
  auto session = http::make_session(http::session_config(*session_));
  if (!session) return std::unexpected(session.error());
  return EgressClient(std::move(*session));
}

EgressBlockingClientBuilder::EgressBlockingClientBuilder() { config_.timeout = std::chrono::seconds(30); }

EgressBlockingClientBuilder& EgressBlockingClientBuilder::add_root_certificate(http::Certificate certificate) {
  // The base returns its own type; returning *this here keeps a chain ending in the blocking
  // build().
  EgressClientBuilder::add_root_certificate(std::move(certificate));
  return *this;
}

EgressBlockingClientBuilder& EgressBlockingClientBuilder::skip_tls_verification() {
  EgressClientBuilder::skip_tls_verification();
  return *this;
}

EgressBlockingClientBuilder& EgressBlockingClientBuilder::max_body_size(std::size_t bytes) {
  EgressClientBuilder::max_body_size(bytes);
  return *this;
}

EgressBlockingClientBuilder& EgressBlockingClientBuilder::timeout(std::chrono::milliseconds limit) {
  config_.timeout = limit;
  return *this;
}

EgressBlockingClientBuilder& EgressBlockingClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
  // The response clock runs while connecting too, so the shorter limit wins: with 60 s here and
  // the default 30 s response limit, a stalled connect ends after 30 s.
  config_.connect_timeout = limit;
  return *this;
}

EgressBlockingClientBuilder& EgressBlockingClientBuilder::disable_redirects() {
  config_.follow_redirects = false;
  return *this;
}

std::expected<EgressBlockingClient, http::Error> EgressBlockingClientBuilder::build() {
  auto session = http::make_session(std::move(config_));
  if (!session) return std::unexpected(session.error());
  return EgressBlockingClient(std::move(*session));
}

// The base starts with a null session because building one can fail; the session is then taken
// from a temporary client.
EgressClient::EgressClient() : EgressClientBase(nullptr) {
  auto built = EgressClientBuilder().build();
  if (!built) throw std::runtime_error("default async egress client should build");
  session_ = std::move(built->session_);
}

EgressBlockingClient::EgressBlockingClient() : EgressClientBase(nullptr) {
  auto built = EgressBlockingClientBuilder().build();
  if (!built) throw std::runtime_error("default blocking egress client should build");
  session_ = std::move(built->session_);
}

std::expected<http::RequestBuilder, EgressError> EgressClientBase::open(http::Method method,
                                                                        std::string_view url) const {
  {
    std::lock_guard lock(last_allowed_->mutex);
    // An empty `given` means no URL has passed yet; without that test an empty URL would match it
    // and skip the checks.
    if (!last_allowed_->given.empty() && last_allowed_->given == url)
      return http::RequestBuilder(session_, method, last_allowed_->sent);
  }
  auto parsed = parse_request_url(url);
  if (!parsed) return std::unexpected(EgressError::invalid_url("builder error"));
  // check_host_against lets a missing host pass, so it has to be refused here.
  if (!parsed->host)
    return std::unexpected(EgressError::invalid_url("builder error for url (" + http::display_url(parsed->text) + ")"));
  if (auto allowed = check_host_against(parsed->host, session_config(*session_).snapshot.get()); !allowed)
    return std::unexpected(allowed.error());
  {
    // Copies are made before locking and swapped in, as a swap cannot fail halfway: `given` and
    // `sent` stay a matching pair.
    std::string given(url), sent = parsed->text;
    std::lock_guard lock(last_allowed_->mutex);
    last_allowed_->given.swap(given);
    last_allowed_->sent.swap(sent);
  }
  return http::RequestBuilder(session_, method, std::move(parsed->text));
}

std::expected<BlockingRequestBuilder, EgressError> EgressBlockingClient::request(http::Method method,
                                                                                 std::string_view url) const {
  auto inner = open(method, url);
  if (!inner) return std::unexpected(inner.error());
  return BlockingRequestBuilder(std::move(*inner));
}

}  // namespace ovra::runtime::egress
