// The checks of agent definitions that the registry functions and a conversation turn share.
#pragma once

#include "agents/config.hpp"
#include "error.hpp"

#include <expected>
#include <string_view>

namespace ovra::agents {

// An AgentConfigError as the extension's error: "Invalid parameters: " and its message.
OVRAError to_ovra_error(const AgentConfigError& error);

// Only a member of a role may give that role to an agent. A blank role is refused; a role the
// server does not know raises the server's own error.
std::expected<void, OVRAError> check_role_membership(std::string_view role);

}  // namespace ovra::agents
