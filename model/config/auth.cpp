// Reading and writing the flattened credential.
#include "model/config/auth.hpp"

namespace ovra::json {

using model::Auth;

void Codec<Auth>::read_flat(Value& rest, Auth& out, Reader&) {
  static constexpr std::string_view expected[] = {"api_key", "basic_auth"};
  std::optional<std::string> api_key, basic_auth;
  // Object values keep their keys in byte order, so the first offending key in that order decides;
  // they hold each key once, so neither credential can come twice.
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    const std::string& key = it.key();
    std::optional<std::string>* slot = key == "api_key"      ? &api_key
                                       : key == "basic_auth" ? &basic_auth
                                                             : nullptr;
    if (!slot) throw Error::unknown_field(key, expected);
    if (!it.value().is_string()) throw Error::invalid_type(describe_kind(it.value()), "a string");
    *slot = it.value().get<std::string>();
  }
  rest.clear();
  if (api_key && basic_auth) throw Error("Cannot have both 'api_key' and 'basic_auth'");
  if (basic_auth)
    out = Auth::basic_auth(std::move(*basic_auth));
  else
    out = Auth::api_key(api_key.value_or(""));
}

void Codec<Auth>::write(const Auth& a, Value& out) {
  out = Value::object();
  write_flat(a, out);
}

void Codec<Auth>::write_flat(const Auth& a, Value& out) {
  out[a.kind() == Auth::Kind::ApiKey ? "api_key" : "basic_auth"] = a.secret();
}

}  // namespace ovra::json
