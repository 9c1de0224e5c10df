// One DDL event applied to a semantic knowledge base's metadata.
#pragma once

#include "error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::semantic_kb {

// By the tag's first word: CREATE and ALTER crawl the relation again, DROP deletes its rows,
// COMMENT reads the comment of the relation (or of `column`) again; any other tag is logged and
// succeeds. Full server tags and the queue's event types take the same branches.
std::expected<void, OVRAError> process_ddl_event(std::string_view kb, std::string_view model, std::string_view tag,
                                                 std::string_view object_type, std::string_view schema,
                                                 std::string_view relation,
                                                 const std::optional<std::string>& column);

}  // namespace ovra::semantic_kb
