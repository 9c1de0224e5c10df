// Splits texts for the property oracle: each input line is a JSON object {"text", "desired", "max",
// "overlap", "unit": "chars" or "words"}; each output line the chunks' [begin, end, cut, kind]: byte
// offsets, the boundary cut at and its kind (0 line breaks, 1 sentence, 2 word, 3 grapheme, 4 code
// point).
#include "extract/chunk/splitter.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto in = nlohmann::json::parse(line);
    const auto unit = in.at("unit").get<std::string>() == "words" ? ovra::extract::SizeUnit::Words
                                                                  : ovra::extract::SizeUnit::Chars;
    const ovra::extract::TextSplitter splitter({in.at("desired").get<std::uint64_t>(), in.at("max").get<std::uint64_t>()},
                                               in.at("overlap").get<std::uint64_t>(),
                                               ovra::extract::DynamicSizer::from(unit));
    const std::string text = in.at("text").get<std::string>();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : splitter.split(text)) out.push_back({s.begin, s.end, s.cut, static_cast<int>(s.kind)});
    std::cout << out.dump() << '\n';
  }
}
