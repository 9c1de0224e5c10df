// Tool calling: the prompt with its offered tools, the model's answer with the calls it asks for,
// the interface of the adapters that can answer so, and the readers of the records' JSON forms.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/record.hpp"
#include "model/capability/adapters.hpp"
#include "model/config/tools.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

struct TooledPrompt {
  std::string prompt;
  std::vector<ToolDef> tools;  // may be empty
};

// One call the model asks for. Neither the name nor the arguments are checked against the
// offered tools here: the caller decides what a wrong call means.
struct ToolCall {
  std::string name;
  json::Value arguments;  // as the model wrote them, null included

  bool operator==(const ToolCall&) const = default;

  static auto json_record() {
    return json::record("ToolCall", json::required("name", &ToolCall::name),
                        json::required("arguments", &ToolCall::arguments));
  }
};

struct TooledResponse {
  std::string response{};  // may be empty when the model answered with tool calls
  std::vector<ToolCall> tool_calls{};
  std::optional<std::int32_t> tokens_in{};
  std::optional<std::int32_t> tokens_out{};
  // A problem with this one answer (a broken tool call); the batch itself still succeeded.
  std::optional<std::string> error{};

  bool operator==(const TooledResponse&) const = default;
};

class TooledLanguageAdapter {
 public:
  virtual ~TooledLanguageAdapter() = default;
  // One response per prompt, in order; `config` may be null. A failure of the whole call is an
  // error; a problem with one answer goes into that response's `error`.
  virtual ModelResult<std::vector<TooledResponse>> perform_batch(std::span<const TooledPrompt> prompts,
                                                                 const InferenceConfig* config) const = 0;
};

std::expected<std::vector<TooledResponse>, json::Error> tooled_responses_from_value(const json::Value& value);
std::expected<std::vector<ToolCall>, json::Error> tool_calls_from_value(const json::Value& value);
// From JSON text: a key that a record repeats is "duplicate field `{}`".
std::expected<std::vector<ToolCall>, json::Error> tool_calls_from_text(std::string_view text);

}  // namespace ovra::model

// Its array form may stop after any position past the first: the rest take their defaults.
template <>
struct ovra::json::Codec<ovra::model::TooledResponse> {
  static model::TooledResponse read(const Value& v, Reader& r);
  static void write(const model::TooledResponse& x, Value& out);
  static std::string expecting() { return "struct TooledResponse"; }
};
