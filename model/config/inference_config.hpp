// Generation settings: every field optional, completed field by field from a model's own settings
// (with_defaults), read plainly, flattened into local model options, strictly (through
// json::strict_from_value) and from the binary state form (inference_cbor.hpp).
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"
#include "model/config/tools.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

// The request key that carries the token limit: `max_tokens`, `max_completion_tokens` or both.
enum class MaxTokensFormat { Legacy, Default, Both };

inline auto json_enum(MaxTokensFormat) {
  return json::enumeration<MaxTokensFormat>("MaxTokensFormat", {{MaxTokensFormat::Legacy, "legacy"},
                                                                {MaxTokensFormat::Default, "default"},
                                                                {MaxTokensFormat::Both, "both"}});
}

struct InferenceConfig {
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<MaxTokensFormat> max_tokens_format;
  std::optional<double> top_p;
  std::optional<std::uint64_t> seed;
  std::optional<float> repeat_penalty;
  std::optional<std::uint64_t> repeat_last_n;
  std::optional<bool> thinking;  // false: answers are stripped of reasoning spans
  std::optional<json::Value> extra_args;
  std::optional<std::vector<ToolDef>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<json::Value> response_format;

  bool operator==(const InferenceConfig&) const = default;

  // Fills every unset field from `defaults`; a set field (an empty one, or thinking = false,
  // included) is kept whole, never merged with the default's value.
  InferenceConfig with_defaults(const InferenceConfig& defaults) &&;

  // The text without its "<think>…</think>" spans: an unclosed opening tag loses only the tag, a
  // closing tag with no opening one stays, nothing is trimmed.
  static std::string strip_thinking_tags(std::string_view text);

  // The one list of the settings, in declaration order: the JSON forms, the binary form
  // (inference_cbor.cpp) and with_defaults all follow it.
  static auto json_record() {
    using C = InferenceConfig;
    return json::record(
        "InferenceConfig", json::field("system_prompt", &C::system_prompt),
        json::field("temperature", &C::temperature), json::field("max_tokens", &C::max_tokens),
        json::field("max_tokens_format", &C::max_tokens_format), json::field("top_p", &C::top_p),
        json::field("seed", &C::seed), json::field("repeat_penalty", &C::repeat_penalty),
        json::field("repeat_last_n", &C::repeat_last_n), json::field("thinking", &C::thinking),
        json::field("extra_args", &C::extra_args), json::field("tools", &C::tools),
        json::field("tool_choice", &C::tool_choice), json::field("response_format", &C::response_format));
  }
};

// Plain reading of optional settings from JSON text (null: none); unknown keys are skipped and
// errors carry their line and column.
std::expected<std::optional<InferenceConfig>, json::Error> inference_config_from_text(std::string_view text);

}  // namespace ovra::model
