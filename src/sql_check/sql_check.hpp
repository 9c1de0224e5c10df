// Checks of user SQL with the server's raw parser alone: the text is parsed, never analysed,
// planned or run, and no catalogue object is looked up. A syntax error is the server's own error,
// its position pointing into the checked text.
#pragma once

#include "error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::sql_check {

// Exactly one SELECT (VALUES, TABLE, WITH ... SELECT), INSERT, UPDATE, DELETE or MERGE statement:
// its text, trimmed to stand as a subquery. Refusals are InvalidParameters.
std::expected<std::string, OVRAError> validate_invocable_as_tool(std::string_view sql);

// The label of a write that the statements show on their face (the last statement first; a SELECT's
// locking or INTO clause before its common table expressions, the last of those first; the query
// of COPY (query) and of PREPARE; EXPLAIN ANALYZE), or none. Functions called, subqueries, UNION arms
// and the WITH clauses of data-modifying statements are not looked into. Refuses only a NUL byte.
std::expected<std::optional<std::string>, OVRAError> find_write_command_tag(std::string_view sql);

// Whether `sql` is exactly one query that only reads on its face: a SELECT, VALUES or TABLE, or a
// WITH query, with no data-modifying common table expression, locking clause or INTO anywhere in
// it (subqueries included). Functions it calls are not looked into. Refuses only a NUL byte; a
// syntax error is the server's.
std::expected<bool, OVRAError> is_single_read_query(std::string_view sql);

}  // namespace ovra::sql_check
