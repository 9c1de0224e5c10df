// Rendering of the conversation history.
#include "agents/history.hpp"

#include "common/json/write.hpp"

#include <format>

namespace ovra::agents {

namespace {

// The returned pointer borrows from the object and is valid only while that object is unchanged. A
// missing key and a value of another type both give null.
const std::string* string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// {contents: text, error?: text or null}; none when the payload does not have that shape.
std::optional<HistoryActionRow::Response> read_response(const std::optional<json::Value>& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  const std::string* contents = string_member(*payload, "contents");
  if (!contents) return std::nullopt;
  HistoryActionRow::Response out{*contents, std::nullopt};
  auto it = payload->find("error");
  // A null error counts as no error, but one of another type, such as a number, makes the whole
  // payload unreadable, even when its contents are fine.
  if (it != payload->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.error = it->get_ref<const std::string&>();
  }
  return out;
}

struct NameAndArguments {
  std::string tool_name;
  // Points into the row's payload, which must outlive this struct.
  const json::Value* arguments;
};

// {tool_name: text, arguments: any}; none when the payload does not have that shape.
std::optional<NameAndArguments> read_call(const std::optional<json::Value>& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  const std::string* name = string_member(*payload, "tool_name");
  auto args = payload->find("arguments");
  // Only the presence of "arguments" is tested, so a JSON null is accepted and later renders as
  // "null".
  if (!name || args == payload->end()) return std::nullopt;
  return NameAndArguments{*name, &*args};
}

constexpr std::string_view UNKNOWN_TOOL = "unknown_tool";

}  // namespace

std::optional<HistoryActionRow::Response> HistoryActionRow::response_as() const { return read_response(response_payload); }

// Only the contents are used; an error text in the payload is not shown.
LoggedAction render_compaction_summary(const HistoryActionRow& row) {
  auto response = row.response_as();
  return {"compaction_summary", response ? std::move(response->contents) : std::string()};
}

// Response payloads carry no tool name, so names travel through pending_tools: calls append theirs
// and responses take the oldest. Rows must therefore be passed in recorded order with one queue
// for the whole log. Calls to search and then fetch, followed by two responses, give
// tool_response:search and tool_response:fetch.
LoggedAction render_action(const HistoryActionRow& row, ToolNameQueue& pending_tools) {
  switch (row.action_type) {
    case ActionType::UserPrompt: {
      const auto& p = row.request_payload;
      const std::string* contents = nullptr;
      // The contents count only when "user" is a string too, the shape that UserMessage writes.
      if (p && p->is_object() && string_member(*p, "user")) contents = string_member(*p, "contents");
      return {"user_prompt", contents ? *contents : std::string()};
    }
    case ActionType::Answer: {
      auto response = row.response_as();
      return {"answer", response ? std::move(response->contents) : std::string()};
    }
    case ActionType::ModelRequest:
      return {"model_request", "(model was prompted for its next step)"};
    case ActionType::ModelResponse: {
      auto response = row.response_as();
      // The loop records empty contents for a reply that held only tool calls, so this placeholder
      // is a normal case.
      if (response && !response->contents.empty()) return {"model_response", std::move(response->contents)};
      return {"model_response", "(reasoning step; see tool calls below)"};
    }
    case ActionType::ToolCall:
    case ActionType::Sleep: {
      auto call = read_call(row.request_payload);
      std::string name = call ? call->tool_name : std::string(UNKNOWN_TOOL);
      // Queued even when the payload is unreadable: its response still follows, and without an
      // entry here each later response would take the name of the wrong call.
      pending_tools.push_back(name);
      return {"tool_call:" + name, call ? json::compact(*call->arguments) : std::string()};
    }
    case ActionType::ToolResponse:
    case ActionType::WakeUp: {
      std::string name(UNKNOWN_TOOL);
      // A response with no queued call, for instance when the rows begin after the call, keeps
      // "unknown_tool".
      if (!pending_tools.empty()) {
        name = std::move(pending_tools.front());
        pending_tools.pop_front();
      }
      auto response = read_response(row.response_payload);
      std::string text;
      // An error takes the place of the contents, with the same "error: " prefix the running loop
      // uses.
      if (response) text = response->error ? "error: " + *response->error : std::move(response->contents);
      return {"tool_response:" + name, std::move(text)};
    }
    case ActionType::Recover:
      return {"recover", "(a recovery attempt occurred)"};
    case ActionType::ActionGateDecision: {
      auto call = read_call(row.request_payload);
      if (!call) return {"action_gate_decision", "(an approval was requested)"};
      return {"action_gate_decision",
              std::format("requested approval to call '{}' with {}", call->tool_name, json::compact(*call->arguments))};
    }
    case ActionType::Error: {
      auto response = row.response_as();
      if (response && !response->contents.empty()) return {"error", std::move(response->contents)};
      return {"error", "(an error occurred)"};
    }
    case ActionType::Compaction:
      return render_compaction_summary(row);
  }
  // Each case above returns, so this is reached only by a value outside the enumerators.
  return {"error", "(an error occurred)"};
}

// Keeps one queue across all rows, so a response can be matched to a call many rows earlier.
// Compaction rows leave the queue untouched.
std::vector<LoggedAction> assemble_initial_action_log(std::span<const HistoryActionRow> rows) {
  ToolNameQueue pending;
  std::vector<LoggedAction> out;
  out.reserve(rows.size());
  for (const HistoryActionRow& row : rows)
    out.push_back(row.action_type == ActionType::Compaction ? render_compaction_summary(row) : render_action(row, pending));
  return out;
}

}  // namespace ovra::agents
