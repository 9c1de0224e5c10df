// The tables a pipeline owns: its state table (the queue of source keys still to process) and error
// log beside the source, and the destination tables of its steps; their names and their DDL.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ovra {

// The server's quoting: an identifier, a schema-qualified name, a literal.
std::string sql_identifier(std::string_view name);
std::string sql_qualified(std::string_view schema, std::string_view name);
std::string sql_literal(std::string_view value);

// "" outside a replication cluster, else "_" and the node group, learnt once per process (the rule
// of ovra_internal.get_stat_table_suffix()). A node group that cannot be learnt is an error, never
// a name the background worker would not find.
std::expected<std::string, OVRAError> node_group_suffix();

// "ovra_pipeline_state_<id><suffix>", unqualified.
std::expected<std::string, OVRAError> state_table_bare_name(std::int32_t pipeline_id);
// The quoted, schema-qualified state table of a pipeline whose source lives in `schema`.
std::expected<std::string, OVRAError> state_table_qualified(std::string_view schema, std::int32_t pipeline_id);
// Creates the state table of the source's kind with its index "ovra_sidx_<id>"; an existing one
// is StateTableAlreadyExists. An Empty source has none.
std::expected<void, OVRAError> create_state_table(std::int32_t pipeline_id, const PipelineSource& source);
// Locks a table source for reading, before anything touches its queue: the order of its writers,
// whose triggers queue rows after they wrote the source, and of delete_pipeline, which drops the
// source's trigger before the queue. A pass that took the queue first could wait for the source
// behind a deletion that waited for the queue behind the pass. Nothing when the table is gone.
void lock_source_for_reading(const std::string& schema, const std::string& table);

// The quoted, schema-qualified error log "pipeline_<name>_errors" in the source's schema; none for
// an Empty source. Touches no table.
std::optional<std::string> error_log_table(const Pipeline& pipeline);
// Creates the error log and its two indexes if they are missing.
std::expected<void, OVRAError> create_error_log_table(const std::string& source_schema, const std::string& pipeline_name,
                                                      std::int32_t pipeline_id);

// Creates the table that receives `step`'s output at `destination`: nothing for a volume or no
// destination (a DEBUG1 line), the vector table and its index for a KnowledgeBase step (whose
// knowledge base must already be registered and linked), the plain table otherwise. An existing
// table is DestinationTableAlreadyExists.
std::expected<void, OVRAError> create_destination_table(const Pipeline& pipeline, const PipelineStep& step,
                                                        const PipelineDestination& destination);

// The name of the role with OID `role`; a role that is gone is the Generic "Owner role (OID {}) no
// longer exists — cannot set wrapper ownership".
std::expected<std::string, OVRAError> resolve_role_name(std::uint32_t role);

}  // namespace ovra
