// Reads requests line by line on stdin and answers each on one line, for comparison with a peer:
//   settings_probe decode   hex of a CBOR settings document  ->  "ok " + settings as JSON, or "err " +
//   message settings_probe encode   settings as JSON                 ->  "ok " + hex of the CBOR document, or
//   "err " + message settings_probe strip    a JSON string                    ->  the string without
//   reasoning spans, as JSON
#include "common/json/text.hpp"
#include "model/config/inference_cbor.hpp"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

using ovra::json::Value;
using ovra::model::InferenceConfig;

std::vector<std::uint8_t> from_hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

std::string answer(const std::string& mode, const std::string& line) {
  if (mode == "decode") {
    auto c = ovra::model::decode_inference_config(from_hex(line));
    return c ? "ok " + ovra::json::to_value(*c).dump() : "err " + c.error().message();
  }
  if (mode == "encode") {
    auto c = ovra::json::from_text<InferenceConfig>(line);
    if (!c) return "err " + c.error().message();
    auto bytes = ovra::model::encode_inference_config(*c);
    return bytes ? "ok " + to_hex(*bytes) : "err " + bytes.error().message();
  }
  auto text = ovra::json::parse(line);
  if (!text || !text->is_string()) return "err not a JSON string";
  return Value(InferenceConfig::strip_thinking_tags(text->get<std::string>())).dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: settings_probe decode|encode|strip\n";
    return 2;
  }
  const std::string mode = argv[1];
  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(mode, line) << '\n';
  return 0;
}
