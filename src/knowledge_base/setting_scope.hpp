// Settings changed for the length of a C++ scope: a GUC nest level of its own, popped (and every
// value set in it restored) when the scope ends, however it ends.
#pragma once

#include "pg/guard.hpp"

#include <cstdint>

namespace ovra::knowledge_base {

class SettingScope {
 public:
  SettingScope();
  ~SettingScope();
  SettingScope(const SettingScope&) = delete;
  SettingScope& operator=(const SettingScope&) = delete;

  // Sets `name` to `value` as a function's SET clause would; a refused value is the server's error.
  void set(const char* name, const char* value);

 private:
  int level_;
  int exceptions_;  // in flight when the scope began: more at its end means it is left by one
};

// The path the pipelines' steps resolve model names on; queries use it so that they meet vectors of
// the model that made them.
inline constexpr const char* pipeline_search_path = "pg_catalog, ovra, ovra_internal";

// Within `scope`, hnsw.iterative_scan = strict_order for a statement that reads more than
// hnsw.ef_search rows (`rows`: its OFFSET plus LIMIT), unless the session chose another value than
// off: an hnsw scan otherwise ends after ef_search rows, and later pages would look exhausted. A
// statement within ef_search rows gets the same rows from a plain scan, which costs less.
void prefer_iterative_index_scans(SettingScope& scope, std::int64_t rows);

}  // namespace ovra::knowledge_base
