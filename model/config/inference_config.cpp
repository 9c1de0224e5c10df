// Merging generation settings with a model's defaults, and removing reasoning spans from answers.
#include "model/config/inference_config.hpp"

#include "common/json/text.hpp"

#include <utility>

namespace ovra::model {

InferenceConfig InferenceConfig::with_defaults(const InferenceConfig& defaults) && {
  json::for_each_member<InferenceConfig>([&](const auto& m) {
    if (!(this->*m.member)) this->*m.member = defaults.*m.member;
  });
  return std::move(*this);
}

std::string InferenceConfig::strip_thinking_tags(std::string_view text) {
  static constexpr std::string_view open = "<think>", close = "</think>";
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  // Once a search for a closing tag fails, none lies ahead: later opening tags only lose
  // themselves, and the text is not searched again, which keeps the pass linear.
  bool closing_ahead = true;
  for (;;) {
    auto start = rest.find(open);
    if (start == std::string_view::npos) break;
    out.append(rest.substr(0, start));
    rest.remove_prefix(start + open.size());
    if (!closing_ahead) continue;
    auto end = rest.find(close);
    if (end == std::string_view::npos)
      closing_ahead = false;  // unclosed: only the opening tag goes
    else
      rest.remove_prefix(end + close.size());
  }
  out.append(rest);
  return out;
}

std::expected<std::optional<InferenceConfig>, json::Error> inference_config_from_text(std::string_view text) {
  return json::from_text<std::optional<InferenceConfig>>(text);
}

}  // namespace ovra::model
