/*
 * Converts action types and task statuses to their text labels and back through two constant
 * tables indexed by enumerator value. A label's position must therefore equal its enumerator's
 * position, and inserting one without the other shifts every later label. Parsing scans the same
 * tables with an exact, case-sensitive comparison and gives nullopt for an unknown label.
 */
#include "agents/actions.hpp"

#include <array>

namespace ovra::agents {

namespace {

constexpr std::array<std::string_view, 12> action_labels = {
    "user_prompt", "answer",  "model_request", "model_response",       "tool_call", "tool_response",
    "sleep",       "wake_up", "recover",       "action_gate_decision", "error",     "compaction",
};
constexpr std::array<std::string_view, 11> status_labels = {
    "PENDING", "IN_PROGRESS", "RECOVERY", "AWAIT_APPROVAL", "DENIED",   "ERROR",
    "TIMEOUT", "CANCELED",    "SUCCESS",  "EVALUATING",     "COMPLETE",
};

template <class E, std::size_t N>
std::optional<E> find_label(const std::array<std::string_view, N>& labels, std::string_view label) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (labels[i] == label) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// The index is unchecked, so the value must be one of the enumerators, 0 to 11 here.
std::string_view to_string(ActionType type) noexcept { return action_labels[static_cast<std::size_t>(type)]; }
std::string_view to_string(TaskStatus status) noexcept { return status_labels[static_cast<std::size_t>(status)]; }
std::optional<ActionType> parse_action_type(std::string_view label) noexcept {
  return find_label<ActionType>(action_labels, label);
}
std::optional<TaskStatus> parse_task_status(std::string_view label) noexcept {
  return find_label<TaskStatus>(status_labels, label);
}

}  // namespace ovra::agents
