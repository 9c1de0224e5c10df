// The tool-call chat formats of llama.cpp generations: how tools are rendered into the prompt by
// hand, which marker texts must survive in the reply, how a reply is read back into content and
// calls, and the tool-call envelope, the compact JSON text that the generation returns.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/tooled.hpp"
#include "model/error/model_error.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct llama_model;

namespace ovra::adapter::llamacpp {

enum class ChatFormat { Hermes, Llama3, Mistral };

struct ParsedEnvelope {
  std::vector<model::ToolCall> tool_calls;
  std::optional<std::string> content;
};

class ChatFormatHandler {
 public:
  virtual ~ChatFormatHandler() = default;
  // `tools`: the tool definitions as one JSON value (an array; anything else renders no tool).
  virtual std::string render_prompt(std::optional<std::string_view> system, std::string_view user,
                                    const json::Value& tools) const = 0;
  virtual std::span<const std::string_view> preserved_tokens() const = 0;
  virtual model::ModelResult<ParsedEnvelope> parse(std::string_view reply) const = 0;
};

class HermesHandler final : public ChatFormatHandler {
 public:
  std::string render_prompt(std::optional<std::string_view> system, std::string_view user,
                            const json::Value& tools) const override;
  std::span<const std::string_view> preserved_tokens() const override;
  model::ModelResult<ParsedEnvelope> parse(std::string_view reply) const override;
};

class Llama3Handler final : public ChatFormatHandler {
 public:
  std::string render_prompt(std::optional<std::string_view> system, std::string_view user,
                            const json::Value& tools) const override;
  std::span<const std::string_view> preserved_tokens() const override;
  // Never fails: a reply that is not one call is all content.
  model::ModelResult<ParsedEnvelope> parse(std::string_view reply) const override;
};

class MistralHandler final : public ChatFormatHandler {
 public:
  std::string render_prompt(std::optional<std::string_view> system, std::string_view user,
                            const json::Value& tools) const override;
  std::span<const std::string_view> preserved_tokens() const override;
  model::ModelResult<ParsedEnvelope> parse(std::string_view reply) const override;
};

const ChatFormatHandler& handler(ChatFormat format);

// The format of a model from its chat template and its "general.architecture" (none when the
// model has none): a template that never mentions tools is NoToolSupport.
model::ModelResult<ChatFormat> detect_chat_format(std::string_view chat_template,
                                                  std::optional<std::string_view> architecture);

// The model's "general.architecture", none when missing or unreadable.
std::optional<std::string> model_architecture(const llama_model& model);

// The envelope of a parsed reply: {"content": text or null, "tool_calls": [{"function":
// {"arguments": compact JSON text, "name": ...}, "type": "function"}, ...]}, compact, keys ascending.
std::string envelope_text(const ParsedEnvelope& parsed);

// The reply parsed in `format` and written as the envelope.
model::ModelResult<std::string> dispatch(ChatFormat format, std::string_view reply);

}  // namespace ovra::adapter::llamacpp
