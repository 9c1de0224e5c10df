/*
 * Runs tooled prompts one at a time through a plain language adapter whose replies are text. The
 * tools of a prompt travel in the inference settings, and the text that comes back is either a
 * JSON envelope with "content" and "tool_calls" or simply the answer, which read_reply tells
 * apart. The three free functions at the end do not use the adapter: one puts a schema into a
 * stable order, the other two work on the first call of an envelope and fail when there is none.
 */
#include "model/adapter/llamacpp/tool_calling.hpp"

#include "common/json/text.hpp"

#include <algorithm>
#include <format>

namespace ovra::adapter::llamacpp {

using model::ModelError;
using model::ModelResult;

namespace {

// Only the shape dispatch writes is an envelope: any other reply, JSON or not, is the answer itself.
bool is_envelope(const json::Value& v) {
  // The count must be exactly two: an answer such as {"content": "x", "tool_calls": [], "id": 1}
  // has a third key and is therefore returned as text.
  if (!v.is_object() || v.size() != 2) return false;
  const auto content = v.find("content"), calls = v.find("tool_calls");
  // Null content is accepted because a reply may consist of calls alone. An empty "tool_calls"
  // array also passes and gives a response without calls.
  return content != v.end() && (content->is_string() || content->is_null()) && calls != v.end() && calls->is_array();
}

ModelResult<model::TooledResponse> read_reply(const std::string& text) {
  auto value = json::parse(text);
  // Text that does not parse is no error here: a reply like "Hello" becomes the response whole,
  // with no tool calls.
  if (!value || !is_envelope(*value)) return model::TooledResponse{.response = text};
  model::TooledResponse out;
  if (const auto& content = (*value)["content"]; content.is_string()) out.response = content.get<std::string>();
  for (const auto& element : (*value)["tool_calls"]) {
    // An element without a "function" object or a string name is skipped, and the remaining calls
    // are still read.
    if (!element.is_object()) continue;
    const auto function = element.find("function");
    if (function == element.end() || !function->is_object()) continue;
    const auto name = function->find("name");
    if (name == function->end() || !name->is_string()) continue;
    // Stays null when "arguments" is absent or not a string. The arguments are JSON inside a JSON
    // string, so the text "{\"a\": 1}" needs a second parse to become an object.
    json::Value arguments;
    if (const auto args = function->find("arguments"); args != function->end() && args->is_string()) {
      auto parsed = json::parse(args->get_ref<const std::string&>());
      // Unlike a malformed element, argument text that does not parse fails the whole reply, and
      // through perform_batch the whole batch.
      if (!parsed) return std::unexpected(ModelError(std::move(parsed.error())));
      arguments = std::move(*parsed);
    }
    out.tool_calls.push_back(model::ToolCall{name->get<std::string>(), std::move(arguments)});
  }
  return out;
}

// The first call of the envelope; when "tool_calls" is missing, not an array or empty, the failure
// "{what} requires a tool_call but the model produced no tool_calls; ...".
ModelResult<json::Value> first_call(std::string_view envelope, std::string_view what) {
  auto value = json::parse(envelope);
  if (!value) return std::unexpected(ModelError::any(std::format("failed to parse tool-call envelope: {}", value.error().message())));
  // For a value that is not an object, end() merely fills the variable; the next condition tests
  // is_object() first, so the iterator is not used in that case.
  const auto calls = value->is_object() ? value->find("tool_calls") : value->end();
  if (!value->is_object() || calls == value->end() || !calls->is_array() || calls->empty())
    return std::unexpected(ModelError::any(
        std::format("{} requires a tool_call but the model produced no tool_calls; try a stronger system prompt or a "
                    "model with better tool-call training",
                    what)));
  // The call is moved out because the parsed envelope is local and ends with this function.
  return std::move(calls->front());
}

// The pointer leads into `call` and is valid only while that value lives unchanged; null covers a
// missing "function" object as well as a missing key.
const json::Value* function_member(const json::Value& call, std::string_view key) {
  if (!call.is_object()) return nullptr;
  const auto function = call.find("function");
  if (function == call.end() || !function->is_object()) return nullptr;
  const auto member = function->find(key);
  return member == function->end() ? nullptr : &*member;
}

}  // namespace

// Prompts go to the inner adapter singly and in order, so result i belongs to prompt i. The first
// failure ends the batch and discards the responses gathered before it.
ModelResult<std::vector<model::TooledResponse>> LlamaCppToolCallingAdapter::perform_batch(
    std::span<const model::TooledPrompt> prompts, const model::InferenceConfig* config) const {
  std::vector<model::TooledResponse> out;
  out.reserve(prompts.size());
  for (const auto& prompt : prompts) {
    // A fresh copy for each prompt keeps the tools of one prompt from reaching the next and leaves
    // the caller's config untouched.
    model::InferenceConfig settings = config ? *config : model::InferenceConfig{};
    settings.response_format.reset();
    if (!prompt.tools.empty()) {
      settings.tools = prompt.tools;
      // "auto" is only the fallback: a choice already set by the caller, such as a forced tool, is
      // kept.
      if (!settings.tool_choice) settings.tool_choice = model::ToolChoice::mode("auto");
    } else {
      // Tools set in the caller's config do not apply to a prompt without its own; both fields are
      // cleared, since a choice without tools has nothing to choose from.
      settings.tools.reset();
      settings.tool_choice.reset();
    }
    const std::string_view text = prompt.prompt;
    auto texts = inner_->perform_batch(std::span(&text, 1), &settings);
    if (!texts) return std::unexpected(std::move(texts.error()));
    // Checked before front(), which is undefined on an empty vector.
    if (texts->empty()) return std::unexpected(ModelError::no_result());
    auto response = read_reply(texts->front());
    if (!response) return std::unexpected(std::move(response.error()));
    out.push_back(std::move(*response));
  }
  return out;
}

json::Value sort_schema_properties(json::Value schema) {
  if (!schema.is_object()) return schema;
  // Objects keep their members in key order already; "properties" needs no rebuilding.
  if (auto required = schema.find("required"); required != schema.end() && required->is_array() && required->size() >= 2) {
    // A non-string counts as empty text, which gives the comparison an order for mixed arrays:
    // ["b", 3, "a"] becomes [3, "a", "b"]. Elements with equal text may change places, as
    // std::sort is not stable.
    auto text = [](const json::Value& v) -> std::string_view {
      return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view{};
    };
    std::sort(required->begin(), required->end(),
              [&](const json::Value& a, const json::Value& b) { return text(a) < text(b); });
  }
  return schema;
}

ModelResult<void> assert_tool_call_present(std::string_view envelope, std::optional<std::string_view> forced_name) {
  auto call = first_call(envelope, "tool_choice constraint");
  if (!call) return std::unexpected(std::move(call.error()));
  if (forced_name) {
    const json::Value* name = function_member(*call, "name");
    // A missing or non-string name is compared as empty text, so the error then reports a call to
    // "".
    const std::string called = name && name->is_string() ? name->get<std::string>() : std::string();
    if (called != *forced_name)
      return std::unexpected(
          ModelError::any(std::format("expected tool_call to \"{}\" but model called \"{}\"", *forced_name, called)));
  }
  return {};
}

// The arguments come back as the raw string, not parsed again, and the name of the called function
// is not looked at.
ModelResult<std::string> unwrap_synthetic_tool_response(std::string_view envelope) {
  auto call = first_call(envelope, "response_format");
  if (!call) return std::unexpected(std::move(call.error()));
  const json::Value* arguments = function_member(*call, "arguments");
  if (!arguments || !arguments->is_string())
    return std::unexpected(ModelError::any("tool_call envelope is missing function.arguments string"));
  return arguments->get<std::string>();
}

}  // namespace ovra::adapter::llamacpp
