/*
 * Obtains access tokens for Google Cloud Storage and keeps them until shortly before they expire.
 * A TokenSource wraps a fetch function and caches what it returns under a mutex. One kind of fetch
 * signs a JWT with a service-account key and exchanges it at the key's token_uri, another asks the
 * metadata server, and both pass the answer to read_token. A fixed token takes the same path with
 * a lifetime of zero, which stands for no known expiry. Failures come back as ObjectStoreError
 * values.
 */
#include "storage/gcs/credentials.hpp"

#include "storage/http/request_url.hpp"
#include "runtime/crypto/fips_context.hpp"
#include "common/text/base64.hpp"

#include "storage/http/store_requests.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <format>
#include <vector>

namespace ovra::storage::gcs {

using ovra::text::base64_encode;

namespace {

ObjectStoreError gcs_error(std::string_view text) { return ObjectStoreError::generic("GCS", text); }

// JWT parts use the URL-safe alphabet without padding, so the trailing = signs go and + and /
// become - and _.
std::string base64url(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string form_encode(std::string_view text) { return uri_encode(text, false); }

// A token answer: {"access_token": ..., "expires_in": seconds}.
std::expected<Token, ObjectStoreError> read_token(std::string_view source, int status, const std::string& body) {
  if (status < 200 || status >= 300) return std::unexpected(gcs_error(std::format("Error fetching a token from {}: status {}", source, status)));
  auto doc = json_answer(body);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string() ||
      doc["access_token"].get_ref<const std::string&>().empty())
    return std::unexpected(gcs_error(std::format("Error fetching a token from {}: the answer holds no access_token", source)));
  // The lifetime stays zero unless the answer gives a positive whole number of seconds, and
  // TokenSource::token reads zero as no expiry.
  Token token{doc["access_token"].get<std::string>(), std::chrono::seconds(0)};
  // Tokens live an hour; a longer claim is held to a day, so that the expiry stays a sum the clock can hold.
  constexpr long long longest = 24 * 60 * 60;
  if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number_integer() && it->get<long long>() > 0)
    token.lifetime = std::chrono::seconds(std::min(it->get<long long>(), longest));
  return token;
}

}  // namespace

std::expected<ServiceAccountKey, ObjectStoreError> parse_service_account_key(std::string_view json_text) {
  auto doc = json_answer(json_text);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(gcs_error("the service-account key is not a JSON object"));
  // A member that is missing or not a string reads as empty, so the checks below treat both cases
  // alike.
  auto text = [&doc](const char* name) -> std::string {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string type = text("type"); type != "service_account")
    return std::unexpected(gcs_error(std::format("credentials of type \"{}\" are not supported: only \"service_account\"", type)));
  ServiceAccountKey key{text("client_email"), text("private_key"), text("private_key_id"), text("token_uri")};
  if (key.client_email.empty()) return std::unexpected(gcs_error("the service-account key has no client_email"));
  if (key.private_key.empty()) return std::unexpected(gcs_error("the service-account key has no private_key"));
  // A key without a token_uri gets the default here, before make_jwt uses it as the audience and
  // the source posts to it.
  if (key.token_uri.empty()) key.token_uri = DEFAULT_TOKEN_URI;
  return key;
}

// Builds the signed assertion: header and claims, each as base64url JSON joined by a dot, then the
// RS256 signature over exactly those bytes. It is valid for an hour from `now`, so an iat of 1000
// gives an exp of 4600.
std::expected<std::string, ObjectStoreError> make_jwt(const ServiceAccountKey& key, std::chrono::system_clock::time_point now) {
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json claims = {{"iss", key.client_email}, {"scope", SCOPE}, {"aud", key.token_uri}, {"iat", iat}, {"exp", iat + 3600}};
  const std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());

  // Whatever fails below leaves OpenSSL's error queue as it found it, and names nothing of the key.
  struct ClearErrors {
    // Declared before the BIO, the key and the context, the guard is destroyed after them, so
    // errors queued while they are freed are cleared as well.
    ~ClearErrors() { ERR_clear_error(); }
  } clear;
  // The BIO reads the key text in place without copying it, so `key` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.private_key.data(), static_cast<int>(key.private_key.size())), &BIO_free);
  if (!bio) return std::unexpected(gcs_error("out of memory reading the service-account key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, runtime::crypto_lib::lib_ctx(), nullptr), &EVP_PKEY_free);
  if (!pkey) return std::unexpected(gcs_error("the service-account key's private_key is not a PEM private key"));
  // RS256 is an RSA signature, so a PEM key of another kind is refused before signing.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) return std::unexpected(gcs_error("the service-account key's private_key is not an RSA key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Signing takes two calls: with a null buffer the first only reports the largest signature size,
  // and the second writes the signature and sets `size` to its true length, to which the string is
  // then cut.
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA2-256", runtime::crypto_lib::lib_ctx(), nullptr, pkey.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return std::unexpected(gcs_error("the crypto provider cannot sign with the service-account key"));
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return std::unexpected(gcs_error("the crypto provider cannot sign with the service-account key"));
  signature.resize(size);
  return signing_input + "." + base64url(signature);
}

// The zero lifetime makes token() keep this value after the first call without fetching again.
std::shared_ptr<TokenSource> TokenSource::fixed(std::string token) {
  return std::make_shared<TokenSource>([token = std::move(token)]() -> std::expected<Token, ObjectStoreError> {
    return Token{token, std::chrono::seconds(0)};
  });
}

// The lock is held during the fetch, so callers that arrive meanwhile wait and then find the new
// token instead of fetching their own. A failed fetch changes neither the cached token nor its
// expiry, and the next call tries again.
std::expected<std::string, ObjectStoreError> TokenSource::token() {
  std::lock_guard lock(mutex_);
  // The clock's zero point marks a token without a known expiry.
  if (cached_ && (expires_ == std::chrono::steady_clock::time_point{} || std::chrono::steady_clock::now() < expires_)) return *cached_;
  auto fetched = fetch_();
  if (!fetched) return std::unexpected(fetched.error());
  cached_ = std::move(fetched->value);
  // Renewal comes 60 seconds early, or at half the lifetime when that is later: 3600 seconds are
  // used for 3540, while 100 are used for 50 rather than 40. The steady clock keeps this
  // unaffected by changes to the system time.
  expires_ = fetched->lifetime.count() > 0
                 ? std::chrono::steady_clock::now() + std::max(fetched->lifetime - std::chrono::seconds(60), fetched->lifetime / 2)
                 : std::chrono::steady_clock::time_point{};
  return *cached_;
}

std::shared_ptr<TokenSource> service_account_source(ServiceAccountKey key, Post post,
                                                    std::function<std::chrono::system_clock::time_point()> clock) {
  return std::make_shared<TokenSource>([key = std::move(key), post = std::move(post), clock = std::move(clock)]() -> std::expected<Token, ObjectStoreError> {
    // Each fetch signs a new assertion, as an earlier one may have expired. An empty `clock` means
    // the system's time.
    auto jwt = make_jwt(key, clock ? clock() : std::chrono::system_clock::now());
    if (!jwt) return std::unexpected(jwt.error());
    // The assertion needs no form encoding, since base64url text and dots may stand in a form as
    // they are.
    auto answer = post(key.token_uri, "grant_type=" + form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + *jwt, false);
    if (!answer) return std::unexpected(answer.error());
    return read_token("the service account's token_uri", answer->first, answer->second);
  });
}

std::shared_ptr<TokenSource> metadata_source(std::string base, Post post) {
  while (base.ends_with('/')) base.pop_back();
  return std::make_shared<TokenSource>([base = std::move(base), post = std::move(post)]() -> std::expected<Token, ObjectStoreError> {
    auto answer = post(base + "/computeMetadata/v1/instance/service-accounts/default/token", {}, true);
    if (!answer) return std::unexpected(answer.error());
    return read_token("the metadata server", answer->first, answer->second);
  });
}

}  // namespace ovra::storage::gcs
