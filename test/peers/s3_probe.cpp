// Drives the S3 store and its signer for test/peers/s3_vs_botocore.py: one JSON request a line on
// standard input, one JSON answer a line on standard output.
#include "storage/s3/sigv4.hpp"
#include "storage/s3/store.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

using nlohmann::json;
namespace s3 = ovra::storage::s3;

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

json sign(const json& in) {
  s3::SignInput input;
  input.method = in["method"];
  input.host = in["host"];
  input.encoded_path = "/" + s3::uri_encode(in["bucket"].get<std::string>(), false) + "/" + s3::uri_encode(in["key"].get<std::string>(), true);
  for (const auto& pair : in["query"]) input.query.emplace_back(pair[0], pair[1]);
  input.time = std::chrono::system_clock::from_time_t(in["time"].get<std::time_t>());
  input.region = in["region"];
  std::string body = from_hex(in.value("body", ""));
  input.payload_hash = in.value("unsigned", false) ? std::string(s3::UNSIGNED_PAYLOAD) : s3::sha256_hex(body);
  s3::Credentials credentials{in["key_id"], in["secret"], std::nullopt};
  if (in.contains("token")) credentials.token = in["token"].get<std::string>();
  s3::SigningKeyCache cache;
  json out = json::object();
  for (const auto& [name, value] : s3::sign(input, credentials, cache)) out[name] = value;
  return {{"path", input.encoded_path}, {"query", s3::canonical_query(input.query)}, {"headers", out}};
}

json store_op(const json& in) {
  s3::S3Config config;
  config.bucket = in["bucket"];
  config.region = in.value("region", "us-east-1");
  config.endpoint = in["endpoint"].get<std::string>();
  config.http.allow_http = true;
  if (!in.value("anonymous", false)) config.credentials = s3::Credentials{in["key_id"], in["secret"], std::nullopt};
  config.unsigned_payload = in.value("unsigned", false);
  auto store = s3::build_s3_store(config);
  if (!store) return {{"error", store.error().to_string()}};
  const std::string op = in["op"];
  auto path = ovra::storage::Path::parse(in.value("key", ""));
  if (!path) return {{"error", path.error().to_string()}};
  if (op == "put") {
    auto done = (*store)->put(*path, from_hex(in["body"]));
    if (!done) return {{"error", done.error().to_string()}};
    return {{"ok", true}};
  }
  if (op == "get") {
    auto got = (*store)->get(*path);
    if (!got) return {{"error", got.error().to_string()}};
    return {{"body", to_hex(*got)}};
  }
  if (op == "delete") {
    auto done = (*store)->remove(*path);
    if (!done) return {{"error", done.error().to_string()}};
    return {{"ok", true}};
  }
  if (op == "list") {
    std::optional<ovra::storage::Path> prefix;
    if (!path->empty()) prefix = *path;
    auto stream = (*store)->list(prefix);
    json keys = json::array();
    while (auto item = stream->next()) {
      if (!*item) return {{"error", item->error().to_string()}};
      keys.push_back(json::array({(*item)->location.as_string(), (*item)->size}));
    }
    return {{"keys", keys}};
  }
  return {{"error", "unknown op " + op}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json in = json::parse(line);
    json out = in["op"] == "sign" ? sign(in) : store_op(in);
    std::cout << out.dump() << std::endl;
  }
}
