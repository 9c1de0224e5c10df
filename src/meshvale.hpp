// Whether this server is a node of a replication cluster, and what that node is.
#pragma once

#include <expected>
#include <string>

namespace ovra::meshvale {

// Presence of the replication product; asked once per process.
bool is_meshvale();
// Whether this node is its group's write lead; asked on every call (ask is_meshvale first).
bool is_meshvale_write_lead();
// "" or "_" + the node group, for per-group table names; asked once per process.
std::string meshvale_suffix();
// The same suffix and cache, but presence or a node group that could not be learnt is the failure's
// text instead of no suffix: for names that must be the ones the background worker looks for.
std::expected<std::string, std::string> meshvale_suffix_checked();
// The node group, or ""; asked on every call (ask is_meshvale first).
std::string get_meshvale_node_group();

// The forms background workers use: each check in a transaction of its own.
bool is_meshvale_in_worker();
bool is_meshvale_write_lead_in_worker();

}  // namespace ovra::meshvale
