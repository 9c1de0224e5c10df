// The conversation's earlier actions as entries of the thought prompt's "Prior actions" section.
// Rows come from the action log as they were recorded; every payload is read leniently, and an
// unreadable one gives an empty text or its action type's placeholder, never an error.
#pragma once
#include "ovra/cpp_only.hpp"

#include "agents/actions.hpp"
#include "agents/loop.hpp"
#include "common/json/error.hpp"

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ovra::agents {

// One logged action of the conversation, as the history query gives it.
struct HistoryActionRow {
  ActionType action_type;
  std::optional<json::Value> request_payload;
  std::optional<json::Value> response_payload;

  // The response payload read as a model response ({contents, error?}); none when it is absent or
  // unreadable.
  struct Response {
    std::string contents;
    std::optional<std::string> error;
  };
  std::optional<Response> response_as() const;
};

// Tool names of calls not yet answered, oldest first.
using ToolNameQueue = std::deque<std::string>;

LoggedAction render_action(const HistoryActionRow& row, ToolNameQueue& pending_tools);
LoggedAction render_compaction_summary(const HistoryActionRow& row);

// One entry per row, in row order; a 'compaction' row renders as its summary.
std::vector<LoggedAction> assemble_initial_action_log(std::span<const HistoryActionRow> rows);

}  // namespace ovra::agents
