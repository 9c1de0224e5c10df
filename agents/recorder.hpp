// Recording of a turn's actions: the interface the reasoning loop records through, the recorder
// of read-only turns, and the rules every recorder that stores rows shares.
#pragma once
#include "ovra/cpp_only.hpp"

#include "agents/actions.hpp"
#include "common/json/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ovra::agents {

class ActionRecorder {
 public:
  virtual ~ActionRecorder() = default;
  // Records one action; null pointers are absent payloads. The id of the recorded action, or the
  // error text.
  virtual std::expected<std::string, std::string> record(ActionType type, const json::Value* request_payload,
                                                         const json::Value* response_payload) = 0;
};

// Records nothing: the recorder of read-only turns. Every id is the empty text.
class NullActionRecorder final : public ActionRecorder {
 public:
  std::expected<std::string, std::string> record(ActionType, const json::Value*, const json::Value*) override {
    return std::string();
  }
};

// 'ERROR' when the response payload is an object with the key `error`, else 'SUCCESS'.
TaskStatus action_status(const json::Value* response_payload) noexcept;

// Whether a string or key anywhere in the value holds U+0000, which a jsonb column cannot store.
// Walks the value without recursion.
bool holds_nul_character(const json::Value& value);

inline constexpr std::string_view nul_payload_message =
    "action payload holds a U+0000 character, which cannot be stored";

}  // namespace ovra::agents
