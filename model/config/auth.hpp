// Credentials and TLS options of the remote providers. `Auth` stands flattened at the top level of a
// provider's options and claims every key the provider's own record leaves over, so it is what
// refuses a misspelt option key: declare its json::flatten last.
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"

#include <optional>
#include <string>
#include <utility>

namespace ovra::model {

// An API key (sent as a bearer token) or a Basic credential (sent unchanged under the Basic
// scheme). The default is the API-key form with an empty key.
class Auth {
 public:
  enum class Kind { ApiKey, BasicAuth };

  Auth() = default;
  static Auth api_key(std::string key) { return Auth(Kind::ApiKey, std::move(key)); }
  static Auth basic_auth(std::string credential) { return Auth(Kind::BasicAuth, std::move(credential)); }

  Kind kind() const noexcept { return kind_; }
  // The key or the credential; never put it into a message.
  const std::string& secret() const noexcept { return secret_; }

  bool operator==(const Auth&) const = default;

 private:
  Auth(Kind k, std::string s) : kind_(k), secret_(std::move(s)) {}
  Kind kind_ = Kind::ApiKey;
  std::string secret_;
};

struct TlsConfig {
  std::optional<bool> insecure_skip_verify;  // true: accept the server's certificate unverified
  std::optional<std::string> ca_path;        // a PEM file trusted as an additional root

  bool operator==(const TlsConfig&) const = default;

  static auto json_record() {
    return json::record("TlsConfig", json::field("insecure_skip_verify", &TlsConfig::insecure_skip_verify),
                        json::field("ca_path", &TlsConfig::ca_path));
  }
};

}  // namespace ovra::model

// Only ever flattened: read from the keys an enclosing record did not define, `api_key` or
// `basic_auth`, any other key refused; values are described only by their kind in messages.
template <>
struct ovra::json::Codec<ovra::model::Auth> {
  static void read_flat(Value& rest, model::Auth& out, Reader& r);
  static void write(const model::Auth& a, Value& out);
  static void write_flat(const model::Auth& a, Value& out);
  static std::string expecting() { return "struct Auth"; }
};
