// What the store probes share: one operation on a built store from a JSON request (put, get, delete,
// list), its answer as JSON, bodies as hex both ways.
#pragma once

#include "storage/object_store/object_store.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace ovra::probe {

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

// {"op": "put"|"get"|"delete"|"list", "key": ..., "body": hex} -> {"ok"}, {"body"}, {"keys"} or {"error"}.
inline nlohmann::json store_op(storage::ObjectStore& store, const nlohmann::json& in) {
  using nlohmann::json;
  const std::string op = in["op"];
  auto path = storage::Path::parse(in.value("key", ""));
  if (!path) return {{"error", path.error().to_string()}};
  if (op == "put") {
    auto done = store.put(*path, from_hex(in["body"]));
    if (!done) return {{"error", done.error().to_string()}};
    return {{"ok", true}};
  }
  if (op == "get") {
    auto got = store.get(*path);
    if (!got) return {{"error", got.error().to_string()}};
    return {{"body", to_hex(*got)}};
  }
  if (op == "delete") {
    auto done = store.remove(*path);
    if (!done) return {{"error", done.error().to_string()}};
    return {{"ok", true}};
  }
  if (op == "list") {
    std::optional<storage::Path> prefix;
    if (!path->empty()) prefix = *path;
    auto stream = store.list(prefix);
    json keys = json::array();
    while (auto item = stream->next()) {
      if (!*item) return {{"error", item->error().to_string()}};
      keys.push_back(json::array({(*item)->location.as_string(), (*item)->size}));
    }
    return {{"keys", keys}};
  }
  return {{"error", "unknown op " + op}};
}

}  // namespace ovra::probe
