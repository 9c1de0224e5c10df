// Where a pipeline writes: the destination text of `create_pipeline` resolved to a schema, a kind
// (Table or Volume) and a name, and the check that a table may become a new destination. Both read
// the catalogue through SPI in the caller's transaction and write nothing.
#pragma once

#include "error.hpp"
#include "pipeline_common/enums.hpp"

#include <expected>
#include <optional>
#include <string>

namespace ovra {

struct ParsedDestination {
  std::string schema;
  PipelineDestinationType kind = PipelineDestinationType::Table;
  std::string name;
  bool operator==(const ParsedDestination&) const = default;
};

// `destination` as written by the caller ("table" or "schema.table", split by the server's
// identifier parser), or "<source schema>.pipeline_<name>" when absent. Both parts must be plain
// lower-case identifiers. A volume is taken as it is; a table goes through
// validate_table_destination.
std::expected<ParsedDestination, OVRAError> parse_destination(const std::optional<std::string>& destination,
                                                              const std::string& source_schema,
                                                              const std::string& pipeline_name,
                                                              bool allow_knowledge_base_table);

// Succeeds when no relation schema.table exists, or when one does, `allow_knowledge_base_table` is
// set and it is a registered knowledge base's vector table; else DestinationTableAlreadyExists.
std::expected<void, OVRAError> validate_table_destination(const std::string& schema, const std::string& table,
                                                          bool allow_knowledge_base_table);

}  // namespace ovra
