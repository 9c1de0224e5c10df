// The Authorization header of remote requests, built from a provider's credential.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"
#include "model/config/auth.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ovra::model::auth {

// An API key is sent as a bearer token; a basic-auth text is sent after "Basic " as configured.
enum class Scheme { Bearer, Basic };

// "Bearer {key}" or "Basic {text}", unencoded ("Bearer " alone for an empty key). A credential with a
// byte that no header value may hold (controls other than tab, DEL) is refused without showing it.
std::expected<std::string, ModelError> get_auth_header(Scheme scheme, std::string_view credential);

// The header value of a provider's configured credential: an API key as a bearer token, a basic-auth
// text after "Basic ".
std::expected<std::string, ModelError> get_auth_header(const Auth& auth);

}  // namespace ovra::model::auth
