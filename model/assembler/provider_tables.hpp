// The provider vocabulary (also the names of the registry's foreign servers) and the two constant
// tables that the registry's SQL functions read: model-function tags and one-line descriptions. All
// three come from the provider registry.
#pragma once
#include "ovra/cpp_only.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace ovra::model {

// The names of every provider, in registry order.
const std::vector<std::string_view>& provider_names();
// Provider -> its model-function tags, in order. Built on first use, read-only after.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& MODEL_FUNCTIONS();
// Provider -> its description. Built on first use, read-only after.
const std::unordered_map<std::string_view, std::string_view>& MODEL_DESCRIPTIONS();

}  // namespace ovra::model
