// The settings that the knowledge-base queries run under, in a scope of settings (pg/setting_scope).
#pragma once

#include "pg/setting_scope.hpp"

#include <cstdint>

namespace ovra::knowledge_base {

using pg::SettingScope;

// Within `scope`, hnsw.iterative_scan = strict_order for a statement that reads more than
// hnsw.ef_search rows (`rows`: its OFFSET plus LIMIT), unless the session chose another value than
// off: an hnsw scan otherwise ends after ef_search rows, and later pages would look exhausted. A
// statement within ef_search rows gets the same rows from a plain scan, which costs less.
void prefer_iterative_index_scans(SettingScope& scope, std::int64_t rows);

}  // namespace ovra::knowledge_base
