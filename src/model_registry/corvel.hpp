// The hosted platform's served models mirrored into the registry: the ready clusters listed, one
// registered under a local name, or the registry brought in line with the listing. Each call asks
// the platform afresh; only ready clusters take part anywhere.
#pragma once

#include "error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model_registry {

struct CorvelListingRow {
  std::string name;
  std::string url;
  std::string model;
};

struct CorvelSyncRow {
  std::string status;  // "unchanged", "deleted", "created" or "skipped"
  std::string model;
  std::string reason;
};

// The ready clusters in listing order, with the NOTICE that suggests a synchronisation when there
// is any. A failed listing is a WARNING and no rows, never an error.
std::vector<CorvelListingRow> list_corvel_models();

// Registers the ready cluster named exactly `corvel_model_name` as the model `name` of the cluster's
// provider, in the caller's current schema, without credentials or a probe; returns `name`. An
// ERROR of the registry's create_model propagates as the server's error.
std::expected<std::string, OVRAError> create_corvel_model(std::string_view name, std::string_view corvel_model_name);

// Deletes every mirrored model whose URL no ready cluster serves, keeps the others, and registers a
// model for every ready URL that none carries. The rows: "unchanged" and "deleted" in registry
// order, then "created" and "skipped". Any failure ends the call; the caller's transaction then
// takes back what the call changed.
std::expected<std::vector<CorvelSyncRow>, OVRAError> sync_corvel_models();

}  // namespace ovra::model_registry
