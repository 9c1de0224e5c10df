// The prompt wording of injected tool calling and the reading of the model's replies.
#include "model/adapter/prompt_injected/prompt_injected.hpp"

#include "common/json/text.hpp"
#include "common/json/write.hpp"
#include "common/text/unicode.hpp"

#include <format>

namespace ovra::model {

namespace {

constexpr std::string_view tools_heading = "You have access to the following tools:\n";
constexpr std::string_view instruction =
    "If a tool would help answer this (e.g. you need information you don't already know), call it: "
    "respond with ONLY a JSON object of the exact form "
    "{\"tool_calls\": [{\"name\": \"tool_name\", \"arguments\": {...}}]} and nothing else. "
    "Do not respond with an empty \"tool_calls\" list -- if no tool is needed, respond with your final "
    "answer as plain text instead.";
constexpr std::string_view marker = "\"tool_calls\"";

}  // namespace

std::string PromptInjectedTooledLanguageAdapter::inject_tools(std::string_view prompt,
                                                              std::span<const ToolDef> tools) {
  std::string out(prompt);
  out += "\n\n";
  out += tools_heading;
  for (const ToolDef& tool : tools) {
    // Compact, keys in byte order; text that is not valid UTF-8 is shown with replacement characters.
    std::string schema = json::compact(tool.function.parameters);
    out += std::format("- {}: {}\n  parameters (JSON Schema): {}\n", tool.function.name,
                       tool.function.description.value_or(""), schema);
  }
  out += "\n";
  out += instruction;
  return out;
}

TooledResponse PromptInjectedTooledLanguageAdapter::read_reply(std::string reply) {
  std::string_view trimmed = text::trim_unicode(reply);
  std::vector<std::string> duplicates;
  auto value = json::parse(trimmed, duplicates);
  if (value) {
    json::Reader reader;
    reader.set_duplicates(&duplicates);
    try {
      auto envelope = json::Codec<ToolCallEnvelope>::read(*value, reader);
      return TooledResponse{.tool_calls = std::move(envelope.tool_calls)};
    } catch (const json::Error&) {
      // Valid JSON of another shape is the model's answer.
    }
  } else if (trimmed.starts_with('{') && trimmed.find(marker) != std::string_view::npos) {
    return TooledResponse{.error = std::format("the last response looked like an attempted tool_calls JSON "
                                               "object but was not valid JSON: {}",
                                               trimmed)};
  }
  return TooledResponse{.response = std::move(reply)};
}

ModelResult<std::vector<TooledResponse>> PromptInjectedTooledLanguageAdapter::perform_batch(
    std::span<const TooledPrompt> prompts, const InferenceConfig* config) const {
  // Tools reach the model only through the prompt; a forced tool choice or a response format has no
  // form here and is dropped, which also lets the inner adapter's tool guard pass.
  InferenceConfig settings = config ? *config : InferenceConfig{};
  settings.tools.reset();
  settings.tool_choice.reset();
  settings.response_format.reset();

  std::vector<std::string> texts;
  texts.reserve(prompts.size());
  for (const TooledPrompt& p : prompts)
    texts.push_back(p.tools.empty() ? p.prompt : inject_tools(p.prompt, p.tools));
  std::vector<std::string_view> views(texts.begin(), texts.end());

  auto replies = inner_->perform_batch(views, &settings);
  if (!replies) return std::unexpected(std::move(replies.error()));
  std::vector<TooledResponse> out;
  out.reserve(replies->size());
  for (std::string& reply : *replies) out.push_back(read_reply(std::move(reply)));
  return out;
}

}  // namespace ovra::model
