/*
 * Turns a chat with tools into prompt text and the model's reply back into content and calls, in
 * one of three formats. detect_chat_format() picks the format from the template's text, with the
 * architecture as a fallback, and handler() maps it to a shared object without state. A reply then
 * goes through dispatch(): the handler's parse() first, envelope_text() after it. Replies without
 * a call become content, while malformed JSON in a complete call is an error for Hermes and
 * Mistral but plain content for Llama 3.
 */
#include "model/adapter/llamacpp/chat_format.hpp"

#include "common/json/text.hpp"
#include "common/json/write.hpp"
#include "model/adapter/llamacpp/error.hpp"
#include "model/adapter/llamacpp/llama_api.hpp"

#include <format>

namespace ovra::adapter::llamacpp {

using model::ModelError;
using model::ModelResult;
using model::ToolCall;

namespace {

constexpr std::string_view SPACE = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(SPACE);
  // Text of whitespace alone ends here, because substr() throws when it is given npos as its
  // start.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(SPACE) - first + 1);
}

std::string_view trim_start(std::string_view s) {
  const std::size_t first = s.find_first_not_of(SPACE);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// Compact JSON text, or `fallback` when the value cannot be written (a string that is not UTF-8).
std::string compact(const json::Value& v, std::string_view fallback) {
  try {
    return v.dump();
  } catch (const json::Value::exception&) {
    return std::string(fallback);
  }
}

// The debug format escapes quotes and line breaks, so a payload quoted in an error message stays
// on one line.
std::string quoted(std::string_view text) { return std::format("{:?}", text); }

ModelError missing_name(std::string_view format) {
  return ModelError::any(std::format("{}: tool_call is missing required non-empty \"name\"", format));
}

// Hermes' tool list, one compact element per line; the instruction lines are literal.
constexpr std::string_view HERMES_INTRO =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
    "You are provided with function signatures within <tools></tools> XML tags:\n";
// Ends with the marker that closes the system turn, so render_prompt() goes straight on to the
// user turn.
constexpr std::string_view HERMES_OUTRO =
    "</tools>\n\n"
    "For each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n"
    "<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n";

constexpr std::string_view LLAMA3_INSTRUCTION =
    "You have access to the following functions. To call a function, respond with JSON for a function call. "
    "Respond in the format {\"name\": function name, \"parameters\": dictionary of argument name and its value}. "
    "Do not use variables.\n\n";

constexpr std::string_view HERMES_TOKENS[] = {"<tool_call>", "</tool_call>"};
constexpr std::string_view LLAMA3_TOKENS[] = {"<|python_tag|>"};
constexpr std::string_view MISTRAL_TOKENS[] = {"[TOOL_CALLS]", "[ARGS]", "[CALL_ID]"};

// The position of the "}" that closes the "{" at `open`, strings and their escapes skipped.
std::optional<std::size_t> matching_brace(std::string_view s, std::size_t open) {
  // The scan starts on the opening brace itself, which raises the depth to 1. In {"a":"}"} the
  // brace at index 6 lies inside a string and is skipped, so the result is 8.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

// --- Hermes ---------------------------------------------------------------------------------------

std::string HermesHandler::render_prompt(std::optional<std::string_view> system, std::string_view user,
                                         const json::Value& tools) const {
  std::string out = "<|im_start|>system\n";
  if (system) (out += *system) += "\n\n";
  out += HERMES_INTRO;
  out += "<tools>\n";
  // A value that is not an array leaves the tools tags empty. A tool that cannot be written
  // becomes {} on its own line and the others are kept.
  if (tools.is_array())
    for (const auto& tool : tools) (out += compact(tool, "{}")) += '\n';
  out += HERMES_OUTRO;
  out += "<|im_start|>user\n";
  out += user;
  // The assistant turn is left open for the model to continue.
  out += "<|im_end|>\n<|im_start|>assistant\n";
  return out;
}

std::span<const std::string_view> HermesHandler::preserved_tokens() const { return HERMES_TOKENS; }

// Walks the reply from one tag pair to the next, adding the text between pairs to the content and
// each pair to the calls, in order. One bad call fails the whole reply, including the calls
// already read.
ModelResult<ParsedEnvelope> HermesHandler::parse(std::string_view reply) const {
  constexpr std::string_view open = "<tool_call>", close = "</tool_call>";
  // Content starts as an empty string, not as none, because the loop dereferences it to append.
  ParsedEnvelope out{{}, std::string()};
  std::string_view rest = reply;
  while (true) {
    const std::size_t at = rest.find(open);
    if (at == std::string_view::npos) {
      *out.content += rest;
      break;
    }
    *out.content += rest.substr(0, at);
    const std::size_t end = rest.find(close, at + open.size());
    // A tag that is never closed, as in a reply cut short, is no error: it stays in the content
    // with all that follows it.
    if (end == std::string_view::npos) {
      *out.content += rest.substr(at);
      break;
    }
    auto value = json::parse(trim(rest.substr(at + open.size(), end - at - open.size())));
    if (!value) return std::unexpected(ModelError::any(std::format("hermes: invalid tool_call JSON: {}", value.error().message())));
    const auto name = value->is_object() ? value->find("name") : value->end();
    // The object test comes first, so the name iterator is not dereferenced for other JSON values.
    if (!value->is_object() || name == value->end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      return std::unexpected(missing_name("hermes"));
    // Arguments are taken as they are, whatever their JSON type; a call without them gets an empty
    // object.
    const auto args = value->find("arguments");
    out.tool_calls.push_back(
        ToolCall{name->get<std::string>(), args == value->end() ? json::Value::object() : *args});
    rest = rest.substr(end + close.size());
  }
  return out;
}

// --- Llama 3 --------------------------------------------------------------------------------------

std::string Llama3Handler::render_prompt(std::optional<std::string_view> system, std::string_view user,
                                         const json::Value& tools) const {
  std::string out = "<|start_header_id|>system<|end_header_id|>\n\nEnvironment: ipython\n\n";
  if (system) (out += *system) += "\n\n";
  out += LLAMA3_INSTRUCTION;
  if (tools.is_array())
    for (const auto& tool : tools) {
      // dump() throws before anything is appended, so a tool that cannot be written leaves no
      // partial text, only the {} below.
      try {
        out += tool.dump(2);
      } catch (const json::Value::exception&) {
        out += "{}";
      }
      out += "\n\n";
    }
  out += "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n";
  out += user;
  out += "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n";
  return out;
}

std::span<const std::string_view> Llama3Handler::preserved_tokens() const { return LLAMA3_TOKENS; }

ModelResult<ParsedEnvelope> Llama3Handler::parse(std::string_view reply) const {
  constexpr std::string_view tag = "<|python_tag|>";
  std::string_view text = trim(reply);
  // The tag counts only at the start of the reply; without it the text may still be a bare JSON
  // call.
  if (text.starts_with(tag)) text = trim(text.substr(tag.size()));
  if (text.starts_with('{')) {
    // A parse error is not reported here: the reply falls through to the last return and becomes
    // content.
    auto value = json::parse(text);
    if (value && value->is_object()) {
      const auto name = value->find("name");
      if (name != value->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        json::Value args = json::Value::object();
        // The prompt asks for "parameters", so that key wins when both are there; "arguments" is
        // accepted in its place.
        if (auto p = value->find("parameters"); p != value->end())
          args = *p;
        else if (auto a = value->find("arguments"); a != value->end())
          args = *a;
        return ParsedEnvelope{{ToolCall{name->get<std::string>(), std::move(args)}}, std::string()};
      }
    }
  }
  // Returns the reply untrimmed and with its tag, not the shortened view used for the test.
  return ParsedEnvelope{{}, std::string(reply)};
}

// --- Mistral --------------------------------------------------------------------------------------

std::string MistralHandler::render_prompt(std::optional<std::string_view> system, std::string_view user,
                                          const json::Value& tools) const {
  std::string out = "[AVAILABLE_TOOLS]";
  // The tools are written as one value, so a single string that is not UTF-8 replaces the whole
  // list with [].
  out += compact(tools, "[]");
  out += "[/AVAILABLE_TOOLS][INST]";
  // This format gets no separate system turn: the system text opens the user's instruction.
  if (system) (out += *system) += "\n\n";
  out += user;
  out += "[/INST]";
  return out;
}

std::span<const std::string_view> MistralHandler::preserved_tokens() const { return MISTRAL_TOKENS; }

// Reads two layouts after the first marker: a JSON array of calls, or segments of a name, [ARGS]
// and an object. Only the text before that marker becomes content.
ModelResult<ParsedEnvelope> MistralHandler::parse(std::string_view reply) const {
  constexpr std::string_view marker = "[TOOL_CALLS]", args_marker = "[ARGS]", id_marker = "[CALL_ID]";
  const std::size_t first = reply.find(marker);
  if (first == std::string_view::npos) return ParsedEnvelope{{}, std::string(reply)};
  ParsedEnvelope out{{}, std::string(reply.substr(0, first))};
  const std::string_view after = trim_start(reply.substr(first + marker.size()));

  if (after.starts_with('[')) {
    const std::string_view payload = trim(after);
    auto value = json::parse(payload);
    if (!value)
      return std::unexpected(ModelError::any(std::format("mistral: invalid [TOOL_CALLS] JSON: {}; payload={}",
                                                         value.error().message(), quoted(payload))));
    if (!value->is_array())
      return std::unexpected(ModelError::any("mistral: [TOOL_CALLS] legacy payload must be a JSON array"));
    // An empty array passes with no calls, unlike the segment layout, which needs at least one.
    for (const auto& element : *value) {
      const auto name = element.is_object() ? element.find("name") : element.end();
      if (!element.is_object() || name == element.end() || !name->is_string() ||
          trim(name->get_ref<const std::string&>()).empty())
        return std::unexpected(missing_name("mistral"));
      const auto args = element.find("arguments");
      out.tool_calls.push_back(ToolCall{std::string(trim(name->get_ref<const std::string&>())),
                                        args == element.end() ? json::Value::object() : *args});
    }
    return out;
  }

  // Starts again at the marker, not after it, so the first segment has the same shape as later
  // ones and the loop strips the marker from each.
  std::string_view rest = reply.substr(first);
  while (true) {
    const std::size_t at = rest.find(args_marker);
    if (at == std::string_view::npos) {
      // Once a call has been read, a remainder without [ARGS] ends the loop and is dropped.
      if (out.tool_calls.empty())
        return std::unexpected(ModelError::any("mistral: [TOOL_CALLS] present but no [ARGS] segment found"));
      break;
    }
    // From "[TOOL_CALLS]f[CALL_ID]9" before [ARGS], the marker is stripped first, then everything
    // from [CALL_ID] on, which leaves "f". The id is not kept.
    std::string_view head = trim(rest.substr(0, at));
    while (head.starts_with(marker)) head = head.substr(marker.size());
    head = trim(head);
    head = trim(head.substr(0, std::min(head.find(id_marker), head.size())));
    if (head.empty()) return std::unexpected(missing_name("mistral"));
    const std::string_view tail = rest.substr(at + args_marker.size());
    const std::size_t open = tail.find('{');
    if (open == std::string_view::npos)
      return std::unexpected(ModelError::any("mistral: [ARGS] not followed by a JSON object"));
    // More segments may follow, so the object's end must be found before parsing; the parser then
    // gets this object alone.
    const auto close = matching_brace(tail, open);
    if (!close) return std::unexpected(ModelError::any("mistral: unbalanced JSON object after [ARGS]"));
    const std::string_view object = tail.substr(open, *close - open + 1);
    auto value = json::parse(object);
    if (!value)
      return std::unexpected(ModelError::any(
          std::format("mistral: invalid [ARGS] JSON: {}; payload={}", value.error().message(), quoted(object))));
    out.tool_calls.push_back(ToolCall{std::string(head), std::move(*value)});
    rest = tail.substr(*close + 1);
  }
  return out;
}

// --- selection ------------------------------------------------------------------------------------

const ChatFormatHandler& handler(ChatFormat format) {
  // Built once, on the first call, and kept until the process ends, so callers may hold the
  // reference.
  static const HermesHandler hermes;
  static const Llama3Handler llama3;
  static const MistralHandler mistral;
  switch (format) {
    case ChatFormat::Llama3: return llama3;
    case ChatFormat::Mistral: return mistral;
    case ChatFormat::Hermes: break;
  }
  return hermes;
}

ModelResult<ChatFormat> detect_chat_format(std::string_view chat_template, std::optional<std::string_view> architecture) {
  // Tested before the markers: a template that has "<tool_call>" but nowhere the word "tools" is
  // refused.
  if (chat_template.find("tools") == std::string_view::npos) return std::unexpected(LlamaCppError::no_tool_support());
  // Markers outrank the architecture, so a llama model whose template contains "<tool_call>" is
  // read as Hermes.
  if (chat_template.find("<tool_call>") != std::string_view::npos) return ChatFormat::Hermes;
  if (chat_template.find("<|python_tag|>") != std::string_view::npos) return ChatFormat::Llama3;
  if (chat_template.find("[TOOL_CALLS]") != std::string_view::npos) return ChatFormat::Mistral;
  if (architecture) {
    if (architecture->starts_with("llama")) return ChatFormat::Llama3;
    if (architecture->starts_with("mistral") || architecture->starts_with("ministral")) return ChatFormat::Mistral;
  }
  // A template that mentions tools, with no known marker or architecture, falls back to Hermes.
  return ChatFormat::Hermes;
}

std::optional<std::string> model_architecture(const llama_model& model) {
  std::string buffer(256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int32_t n = llama().model_meta_val_str(&model, "general.architecture", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // The result is the value's full length without its terminator, so it must be smaller than the
    // buffer. A value of 256 bytes does not fit the first 256 and is read again with 257.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.assign(static_cast<std::size_t>(n) + 1, '\0');
  }
  return std::nullopt;
}

std::string envelope_text(const ParsedEnvelope& parsed) {
  json::Value calls = json::Value::array();
  // Arguments go in as a string holding JSON text, not as a nested object; those that cannot be
  // written become "{}".
  for (const auto& call : parsed.tool_calls)
    calls.push_back({{"function", {{"arguments", compact(call.arguments, "{}")}, {"name", call.name}}},
                     {"type", "function"}});
  json::Value envelope = {{"content", parsed.content ? json::Value(*parsed.content) : json::Value(nullptr)},
                          {"tool_calls", std::move(calls)}};
  // A reply cut inside a multi-byte character still makes an envelope.
  return json::compact(envelope);
}

ModelResult<std::string> dispatch(ChatFormat format, std::string_view reply) {
  auto parsed = handler(format).parse(reply);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return envelope_text(*parsed);
}

}  // namespace ovra::adapter::llamacpp
