// Drives the S3 store and its signer for test/peers/s3_vs_botocore.py: one JSON request a line on
// standard input, one JSON answer a line on standard output.
#include "storage/s3/options.hpp"
#include "storage/s3/sigv4.hpp"
#include "runtime/crypto/digest.hpp"
#include "storage/s3/store.hpp"
#include "store_probe.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

using nlohmann::json;
namespace s3 = ovra::storage::s3;

namespace {

// Nothing is sent here. The answer carries the encoded path and the canonical query beside the
// signed headers, so a peer can compare each part of the signature's input as well as the result.
json sign(const json& in) {
  s3::SignInput input;
  input.method = in["method"];
  input.host = in["host"];
  // Path-style address: the bucket is the first path segment, so bucket b and key k give /b/k.
  input.encoded_path = "/" + ovra::storage::uri_encode(in["bucket"].get<std::string>(), false) + "/" + ovra::storage::uri_encode(in["key"].get<std::string>(), true);
  for (const auto& pair : in["query"]) input.query.emplace_back(pair[0], pair[1]);
  // The time comes from the request, not the clock, so the same request signs the same way on each
  // run.
  input.time = std::chrono::system_clock::from_time_t(in["time"].get<std::time_t>());
  input.region = in["region"];
  std::string body = ovra::probe::from_hex(in.value("body", ""));
  // A missing body is hashed as the empty string; with "unsigned" the constant stands in for the
  // hash and the body has no effect.
  input.payload_hash = in.value("unsigned", false) ? std::string(s3::UNSIGNED_PAYLOAD) : ovra::runtime::crypto_lib::sha256_hex(body);
  s3::Credentials credentials{in["key_id"], in["secret"], std::nullopt};
  if (in.contains("token")) credentials.token = in["token"].get<std::string>();
  // A new cache for each request, so no signing key carries over from one set of credentials to
  // the next.
  s3::SigningKeyCache cache;
  json out = json::object();
  for (const auto& [name, value] : s3::sign(input, credentials, cache)) out[name] = value;
  return {{"path", input.encoded_path}, {"query", ovra::storage::canonical_query(input.query)}, {"headers", out}};
}

// The store as a location's options make it: the request's own fields, then its "options".
json store_op(const json& in) {
  s3::Options options = {{"aws_endpoint", in["endpoint"]}, {"aws_region", in.value("region", "us-east-1")}, {"allow_http", "true"}};
  // An anonymous request may leave out "key_id" and "secret", since they are read only in the
  // other branch.
  if (in.value("anonymous", false)) {
    options["aws_skip_signature"] = "true";
  } else {
    options["aws_access_key_id"] = in["key_id"];
    options["aws_secret_access_key"] = in["secret"];
  }
  if (in.value("unsigned", false)) options["aws_unsigned_payload"] = "true";
  // Applied last, so an entry here replaces a field set above under the same name. Values must be
  // JSON strings: get throws on a number or a boolean.
  for (const auto& [key, value] : in.value("options", json::object()).items()) options[key] = value.get<std::string>();
  auto config = s3::config_from_settings(in["bucket"], s3::map_options_into_amazon_s3_config_keys(options),
                                         [](std::string_view) { return true; });
  if (!config) return {{"error", config.error().to_string()}};
  auto store = s3::build_s3_store(*config);
  if (!store) return {{"error", store.error().to_string()}};
  // The qualified name picks the shared two-argument function over the one-argument store_op of
  // this namespace.
  return ovra::probe::store_op(**store, in);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json in = json::parse(line);
    json out = in["op"] == "sign" ? sign(in) : store_op(in);
    // endl flushes each answer, which a peer that waits for it before writing its next request
    // depends on.
    std::cout << out.dump() << std::endl;
  }
}
