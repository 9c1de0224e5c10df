// pgvector's objects named by the schema its extension lives in, never found through the caller's
// search_path, where a look-alike type or operator class could stand first.
#pragma once

#include "error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ovra {

// The schema of the extension "vector" as pg_extension records it; without the extension, Generic
// 'the KnowledgeBase step needs the extension "vector"'.
std::expected<std::string, OVRAError> pgvector_schema();

// `name` (a type, operator class or function of pgvector) qualified by pgvector's schema, both
// quoted as identifiers where needed: "public.vector_l2_ops".
std::expected<std::string, OVRAError> pgvector_qualified(std::string_view name);

}  // namespace ovra
