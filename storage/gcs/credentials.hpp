// Where the Google Cloud Storage store's bearer token comes from: a static token, a service-account
// key exchanged for a token at its `token_uri` (an RS256 JWT signed through the crypto provider), or
// the metadata server. Tokens are fetched on first use and kept until shortly before they expire.
#pragma once

#include "storage/object_store/error.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ovra::storage::gcs {

inline constexpr std::string_view DEFAULT_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view METADATA_BASE = "http://169.254.169.254";
inline constexpr std::string_view SCOPE = "https://www.googleapis.com/auth/devstorage.full_control";

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri;
};

// A service-account key from its JSON text (a key file's whole content). Only keys of type
// "service_account" are accepted; no message carries the key's text.
std::expected<ServiceAccountKey, ObjectStoreError> parse_service_account_key(std::string_view json_text);

// The signed assertion for `key` at `now`: header, claims and signature, base64url without padding.
std::expected<std::string, ObjectStoreError> make_jwt(const ServiceAccountKey& key, std::chrono::system_clock::time_point now);

// A bearer token source; `fetch` performs one request to the token's host and returns the token with
// its lifetime.
struct Token {
  std::string value;
  std::chrono::seconds lifetime{0};  // zero: does not expire
};

class TokenSource {
 public:
  using Fetch = std::function<std::expected<Token, ObjectStoreError>()>;
  explicit TokenSource(Fetch fetch) : fetch_(std::move(fetch)) {}
  static std::shared_ptr<TokenSource> fixed(std::string token);

  // The cached token, fetched again a minute before it runs out.
  std::expected<std::string, ObjectStoreError> token();

 private:
  Fetch fetch_;
  std::mutex mutex_;
  std::optional<std::string> cached_;
  std::chrono::steady_clock::time_point expires_;
};

// One POST or GET to a token endpoint, with its host checked first; given by the store.
using Post = std::function<std::expected<std::pair<int, std::string>, ObjectStoreError>(
    const std::string& url, const std::string& form_body, bool metadata)>;

// A token from the service-account flow at the key's token_uri.
std::shared_ptr<TokenSource> service_account_source(ServiceAccountKey key, Post post,
                                                    std::function<std::chrono::system_clock::time_point()> clock = {});
// A token from the metadata server's default service account.
std::shared_ptr<TokenSource> metadata_source(std::string base, Post post);

}  // namespace ovra::storage::gcs
