// Authorization header values.
#include "model/remote/auth_header.hpp"

namespace ovra::model::auth {

// Puts the scheme's prefix before the credential, then scans the joined text, so a line break in a
// credential yields an error instead of a value.
std::expected<std::string, ModelError> get_auth_header(Scheme scheme, std::string_view credential) {
  std::string value = (scheme == Scheme::Bearer ? "Bearer " : "Basic ") + std::string(credential);
  for (char c : value) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would compare as negative, fall below 0x20
    // and be refused.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F)
      return std::unexpected(ModelError(
          "the configured credential contains a character that is not allowed in an HTTP header (a control "
          "character such as a line break); check the api_key or basic_auth value"));
  }
  return value;
}

// Any kind other than ApiKey takes the Basic branch.
std::expected<std::string, ModelError> get_auth_header(const Auth& auth) {
  return get_auth_header(auth.kind() == Auth::Kind::ApiKey ? Scheme::Bearer : Scheme::Basic, auth.secret());
}

}  // namespace ovra::model::auth
