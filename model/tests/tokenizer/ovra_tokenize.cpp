// ovra-tokenize TOKENIZER_JSON: reads JSON lines {"text": …} or {"texts": […]} and writes, for each
// text, {"ids", "type_ids", "attention_mask", "decoded"} with the file's special tokens, truncation
// and padding (a batch is padded together), one JSON line per input line. {"decode": [ids]} (and
// optionally "skip_special_tokens") writes {"decoded"}.
#include "model/tokenizer/tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace tk = ovra::model::tokenizer;

namespace {
nlohmann::json describe(const tk::Tokenizer& t, const tk::Encoding& e) {
  auto decoded = t.decode(e.ids, true);
  if (!decoded) throw std::runtime_error(decoded.error().message());
  return {{"ids", e.ids}, {"type_ids", e.type_ids}, {"attention_mask", e.attention_mask}, {"decoded", *decoded}};
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ovra-tokenize TOKENIZER_JSON < lines\n";
    return 2;
  }
  auto tok = tk::Tokenizer::from_file(argv[1]);
  if (!tok) {
    std::cerr << "ovra-tokenize: " << tok.error().message() << "\n";
    return 1;
  }
  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json out;
    try {
      auto in = nlohmann::json::parse(line);
      if (in.contains("decode")) {
        auto ids = in["decode"].get<std::vector<std::uint32_t>>();
        auto r = tok->decode(ids, in.value("skip_special_tokens", true));
        out = r ? nlohmann::json{{"decoded", *r}} : nlohmann::json{{"error", r.error().message()}};
      } else if (in.contains("texts")) {
        std::vector<std::string> texts = in["texts"].get<std::vector<std::string>>();
        std::vector<std::string_view> views(texts.begin(), texts.end());
        auto r = tok->encode_batch(views);
        if (!r) {
          out = {{"error", r.error().message()}};
        } else {
          out = nlohmann::json::array();
          for (auto& e : *r) out.push_back(describe(*tok, e));
        }
      } else {
        auto r = tok->encode(in.at("text").get<std::string>());
        out = r ? describe(*tok, *r) : nlohmann::json{{"error", r.error().message()}};
      }
    } catch (const std::exception& e) {
      out = {{"error", e.what()}};
      status = 1;
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return status;
}
