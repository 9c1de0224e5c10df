// A task row of ovra_internal.agent_task_queue in memory, with its `context` read as a TaskContext.
#pragma once
#include "ovra/cpp_only.hpp"

#include "agents/actions.hpp"
#include "common/json/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ovra::agents {

// The task's `context`: every key optional. No writer of this system sets it.
struct TaskContext {
  std::optional<std::int64_t> maximum_character_guess;
  std::optional<std::int64_t> last_successful_char_count;
  std::optional<std::int64_t> last_failed_char_count;
  std::optional<std::vector<std::string>> mcp_servers;

  bool operator==(const TaskContext&) const = default;

  static auto json_record() {
    return json::record("TaskContext", json::field("maximum_character_guess", &TaskContext::maximum_character_guess),
                        json::field("last_successful_char_count", &TaskContext::last_successful_char_count),
                        json::field("last_failed_char_count", &TaskContext::last_failed_char_count),
                        json::field("mcp_servers", &TaskContext::mcp_servers));
  }
};

// An absent (or SQL NULL) context is one with no key set.
inline std::expected<TaskContext, json::Error> task_context_from(const json::Value* context) {
  if (!context || context->is_null()) return TaskContext{};
  return json::from_value<TaskContext>(*context);
}

struct AgentTaskRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> worker_id;
  TaskStatus status = TaskStatus::Pending;
  std::string agent_id;
  std::string role;
  std::optional<std::string> agent_schedule_id;
  std::string request_action_id;
  std::optional<std::string> response_action_id;
  std::int32_t budget_consumed = 0;
  bool blocking = true;
  std::optional<std::string> error;
  TaskContext context;
};

}  // namespace ovra::agents
