// The checks of a table source: that it exists, that the current user may read it, the types of
// its key and data columns and whether the data column can feed a pipeline's first step; and the
// readers of a full read's (key, value) rows. Names are compared exactly as stored; those put into
// statements go through the server's identifier and literal quoting.
#pragma once

#include "error.hpp"
#include "pg/spi_row.hpp"
#include "pipeline/pipeline.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra {

// The type of a column: information_schema's `data_type`, or the type's own name for a
// user-defined type.
struct ColumnTypeInfo {
  std::string type_name;
  bool user_defined = false;
};

// MissingSource with the quoted qualified name when there is no such relation.
std::expected<void, OVRAError> ensure_relation_exists(const std::string& schema, const std::string& relation);
// Fails when the relation exists and the current user may not SELECT it, or may not use its schema.
std::expected<void, OVRAError> ensure_select_privilege(const std::string& schema, const std::string& relation);
// Whether the column is smallint, integer or bigint; the two checks above come first.
std::expected<bool, OVRAError> column_is_integer(const std::string& schema, const std::string& relation,
                                                 const std::string& column);
std::expected<ColumnTypeInfo, OVRAError> read_column_type_info_unchecked(const std::string& schema,
                                                                         const std::string& relation,
                                                                         const std::string& column);
// PipelineSourceTypeMismatch when the source's data column cannot feed a step that reads
// `expected_sql_type` ("TEXT" or "BYTEA").
std::expected<void, OVRAError> assert_source_column_compatible(const PipelineSourceTable& source,
                                                               std::string_view expected_sql_type,
                                                               std::string_view expected_kind,
                                                               std::string_view step_name);

// The rows of a full read whose columns carry the names of the source's key and data columns, the
// key cast to text and the data to text or bytea; a NULL value reads as empty.
std::expected<std::vector<std::pair<std::string, std::string>>, OVRAError> read_all_as_text(
    const PipelineSourceTable& source, const pg::SpiTuples& rows);
std::expected<std::vector<std::pair<std::string, std::string>>, OVRAError> read_all_as_bytes(
    const PipelineSourceTable& source, const pg::SpiTuples& rows);

}  // namespace ovra
