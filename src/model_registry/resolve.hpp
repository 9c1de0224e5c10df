// The one rule that turns a model name into the registry table it means, shared by every reader of
// the registry so that they all agree on which model a name calls.
#pragma once

#include "error.hpp"

#include "pg/postgres.hpp"

#include <expected>
#include <string_view>

namespace ovra::model_registry {

inline constexpr const char* REGISTRY_WRAPPER = "ovra_model_registry";

// The model table that `name` means to the current user, or InvalidOid when there is none. The
// name is a relation name as it stands (never split at dots). Candidates are foreign tables of that
// name on servers of the registry's wrapper, in schemas the user may use: the one earliest on the
// effective search path wins; with none on the path a single candidate wins, of several the one in
// the extension's schema (a preset), and otherwise they fail as ambiguous, so that a same-named model
// elsewhere never receives another provider's credentials nor shadows a preset.
std::expected<Oid, OVRAError> resolve_model(std::string_view name);

}  // namespace ovra::model_registry
