// The JSON payloads of the action log's request_payload and response_payload columns. An optional
// key is left out when it has no value; readers take a null in its place.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/record.hpp"

#include <optional>
#include <string>

namespace ovra::agents {

// The user's prompt of a turn ('user_prompt').
struct UserMessage {
  std::string contents;
  std::string user;

  static auto json_record() {
    return json::record("UserMessage", json::required("contents", &UserMessage::contents),
                        json::required("user", &UserMessage::user));
  }
};

// The whole prompt sent to the model ('model_request').
struct LlmRequest {
  std::string contents;

  static auto json_record() { return json::record("LlmRequest", json::required("contents", &LlmRequest::contents)); }
};

// A model's reply ('model_response', 'answer', and the 'error' and 'compaction' rows' shape).
struct LlmResponse {
  std::string contents;
  std::optional<std::string> error;

  static auto json_record() {
    return json::record("LlmResponse", json::required("contents", &LlmResponse::contents),
                        json::field("error", &LlmResponse::error));
  }
};

// A call the model asked for ('tool_call', 'sleep'), as the model wrote its arguments.
struct ToolCallPayload {
  std::string tool_name;
  json::Value arguments;

  static auto json_record() {
    return json::record("ToolCall", json::required("tool_name", &ToolCallPayload::tool_name),
                        json::required("arguments", &ToolCallPayload::arguments));
  }
};

// A tool's result ('tool_response', 'wake_up'): the compact JSON text of its value, or empty
// contents and the error text.
struct ToolResponse {
  std::string contents;
  std::optional<std::string> error;

  static auto json_record() {
    return json::record("ToolResponse", json::required("contents", &ToolResponse::contents),
                        json::field("error", &ToolResponse::error));
  }
};

// A call held for approval ('action_gate_decision'); this system reads it back, never writes it.
struct ApprovalRequest {
  std::string tool_name;
  json::Value arguments;

  static auto json_record() {
    return json::record("ApprovalRequest", json::required("tool_name", &ApprovalRequest::tool_name),
                        json::required("arguments", &ApprovalRequest::arguments));
  }
};

// The payloads as JSON objects. The texts are moved in, not copied: a prompt or a tool result can
// be tens of megabytes.
json::Value to_payload(UserMessage&& m);
json::Value to_payload(LlmRequest&& m);
json::Value to_payload(LlmResponse&& m);
json::Value to_payload(ToolCallPayload&& m);
json::Value to_payload(ToolResponse&& m);
json::Value to_payload(ApprovalRequest&& m);

}  // namespace ovra::agents
