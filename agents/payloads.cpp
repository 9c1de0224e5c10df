/*
 * Builds the JSON objects for action payloads by moving texts and arguments out of the message,
 * which must not be read afterwards. Replies and tool results share one shape, contents with an
 * optional error; tool calls and approval requests share another, a tool name with arguments.
 */
#include "agents/payloads.hpp"

namespace ovra::agents {

namespace {

json::Value contents_and_error(std::string&& contents, std::optional<std::string>&& error) {
  json::Value out = json::Value::object();
  out["contents"] = std::move(contents);
  // Without an error the key is left out, not set to null, because action_status takes the mere
  // presence of "error" as failure.
  if (error) out["error"] = std::move(*error);
  return out;
}

json::Value name_and_arguments(std::string&& name, json::Value&& arguments) {
  json::Value out = json::Value::object();
  out["tool_name"] = std::move(name);
  out["arguments"] = std::move(arguments);
  return out;
}

}  // namespace

json::Value to_payload(UserMessage&& m) {
  json::Value out = json::Value::object();
  out["contents"] = std::move(m.contents);
  out["user"] = std::move(m.user);
  return out;
}

json::Value to_payload(LlmRequest&& m) {
  json::Value out = json::Value::object();
  out["contents"] = std::move(m.contents);
  return out;
}

json::Value to_payload(LlmResponse&& m) { return contents_and_error(std::move(m.contents), std::move(m.error)); }
json::Value to_payload(ToolResponse&& m) { return contents_and_error(std::move(m.contents), std::move(m.error)); }
json::Value to_payload(ToolCallPayload&& m) { return name_and_arguments(std::move(m.tool_name), std::move(m.arguments)); }
json::Value to_payload(ApprovalRequest&& m) { return name_and_arguments(std::move(m.tool_name), std::move(m.arguments)); }

}  // namespace ovra::agents
