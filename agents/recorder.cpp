/*
 * Inspects JSON payloads without changing them: one function derives an action's status, the other
 * searches a value at every depth for NUL characters.
 */
#include "agents/recorder.hpp"

#include <vector>

namespace ovra::agents {

TaskStatus action_status(const json::Value* response_payload) noexcept {
  // The key alone decides, so even a null error gives Error. No payload, or one that is not an
  // object, gives Success.
  if (response_payload && response_payload->is_object() && response_payload->contains("error")) return TaskStatus::Error;
  return TaskStatus::Success;
}

bool holds_nul_character(const json::Value& value) {
  // An explicit stack replaces recursion, so deep nesting cannot exhaust the call stack.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (v->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
    } else if (v->is_object()) {
      for (const auto& [key, member] : v->items()) {
        if (key.find('\0') != std::string::npos) return true;
        pending.push_back(&member);
      }
    } else if (v->is_array()) {
      for (const auto& member : *v) pending.push_back(&member);
    }
  }
  return false;
}

}  // namespace ovra::agents
