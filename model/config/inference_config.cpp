// Merging generation settings with a model's defaults, and removing reasoning spans from answers.
#include "model/config/inference_config.hpp"

#include "common/json/text.hpp"

#include <utility>

namespace ovra::model {

InferenceConfig InferenceConfig::with_defaults(const InferenceConfig& defaults) && {
  auto fill = [](auto& field, const auto& fallback) {
    if (!field) field = fallback;
  };
  fill(system_prompt, defaults.system_prompt);
  fill(temperature, defaults.temperature);
  fill(max_tokens, defaults.max_tokens);
  fill(max_tokens_format, defaults.max_tokens_format);
  fill(top_p, defaults.top_p);
  fill(seed, defaults.seed);
  fill(repeat_penalty, defaults.repeat_penalty);
  fill(repeat_last_n, defaults.repeat_last_n);
  fill(thinking, defaults.thinking);
  fill(extra_args, defaults.extra_args);
  fill(tools, defaults.tools);
  fill(tool_choice, defaults.tool_choice);
  fill(response_format, defaults.response_format);
  return std::move(*this);
}

std::string InferenceConfig::strip_thinking_tags(std::string_view text) {
  static constexpr std::string_view open = "<think>", close = "</think>";
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    auto start = rest.find(open);
    if (start == std::string_view::npos) break;
    out.append(rest.substr(0, start));
    rest.remove_prefix(start + open.size());
    // Unclosed: only the opening tag goes; what follows is scanned on as ordinary text.
    auto end = rest.find(close);
    if (end != std::string_view::npos) rest.remove_prefix(end + close.size());
  }
  out.append(rest);
  return out;
}

std::expected<std::optional<InferenceConfig>, json::Error> inference_config_from_text(std::string_view text) {
  return json::from_text<std::optional<InferenceConfig>>(text);
}

}  // namespace ovra::model
