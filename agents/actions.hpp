// The kinds of recorded actions and the statuses of tasks and actions, mirroring the SQL enums
// ovra.action_type and ovra.task_status label for label and in the same order.
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovra::agents {

enum class ActionType : std::uint8_t {
  UserPrompt, Answer, ModelRequest, ModelResponse, ToolCall, ToolResponse, Sleep, WakeUp, Recover,
  ActionGateDecision, Error, Compaction,
};

enum class TaskStatus : std::uint8_t {
  Pending, InProgress, Recovery, AwaitApproval, Denied, Error, Timeout, Canceled, Success, Evaluating, Complete,
};

// The SQL label ("user_prompt", "IN_PROGRESS").
std::string_view to_string(ActionType type) noexcept;
std::string_view to_string(TaskStatus status) noexcept;
std::optional<ActionType> parse_action_type(std::string_view label) noexcept;
std::optional<TaskStatus> parse_task_status(std::string_view label) noexcept;

}  // namespace ovra::agents
