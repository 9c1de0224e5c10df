// Drives the Google Cloud Storage store for test/peers/gcs_vs_node.py: one JSON request a line on
// standard input, one JSON answer a line on standard output.
#include "storage/gcs/store.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

using nlohmann::json;
namespace gcs = ovra::storage::gcs;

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

json store_op(const json& in) {
  gcs::Options options = in["options"].get<gcs::Options>();
  auto store = gcs::build_google_from_opts("gs://" + in["bucket"].get<std::string>(), options, [](std::string_view) { return true; }, nullptr);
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
  while (std::getline(std::cin, line)) std::cout << store_op(json::parse(line)).dump() << std::endl;
}
