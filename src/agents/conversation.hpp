// A conversation's recorded actions, read back for the next turn.
#pragma once

#include "agents/history.hpp"
#include "error.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace ovra::agents {

// The rows of the conversation from its newest 'compaction' row on (every row when it has none),
// oldest first, as far as row-level security lets the caller read them. Runs contained: a server
// error (an id that is not a UUID) is a ToolError and the caller's transaction goes on; a cancel or
// statement timeout is raised again.
std::expected<std::vector<HistoryActionRow>, OVRAError> load_conversation_history(std::string_view conversation_id);

}  // namespace ovra::agents
