// The recorder of a turn that leaves a trace: one row of ovra_internal.action_log per action, in
// the caller's transaction, the actions of one reasoning step under one sequence id.
#pragma once

#include "agents/recorder.hpp"

#include <optional>
#include <string>

namespace ovra::agents {

class SpiActionRecorder final : public ActionRecorder {
 public:
  SpiActionRecorder(std::string task_id, std::string conversation_id, std::string agent_id, std::string role)
      : task_id_(std::move(task_id)),
        conversation_id_(std::move(conversation_id)),
        agent_id_(std::move(agent_id)),
        role_(std::move(role)) {}

  // A 'model_request' (or the first action) opens a new sequence. A payload holding U+0000 is
  // refused before anything reaches the server.
  std::expected<std::string, std::string> record(ActionType type, const json::Value* request_payload,
                                                 const json::Value* response_payload) override;

  const std::optional<std::string>& sequence_id() const noexcept { return sequence_id_; }

 private:
  std::string task_id_, conversation_id_, agent_id_, role_;
  std::optional<std::string> sequence_id_;
};

}  // namespace ovra::agents
