// The settings of the knowledge-base queries.
#include "knowledge_base/setting_scope.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

extern "C" {
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/guc.h"
}

namespace ovra::knowledge_base {

void prefer_iterative_index_scans(SettingScope& scope, std::int64_t rows) {
  // pgvector defines its settings when its library loads, which the first vector datum would do
  // later; before that, a value read here could be a placeholder.
  const bool needed = pg::call([rows] {
    const char* current = GetConfigOption("hnsw.iterative_scan", true, false);
    if (current == nullptr || (GetConfigOptionFlags("hnsw.iterative_scan", true) & GUC_CUSTOM_PLACEHOLDER) != 0) {
      load_file("$libdir/vector", false);
      current = GetConfigOption("hnsw.iterative_scan", true, false);
    }
    if (current == nullptr || std::strcmp(current, "off") != 0) return false;
    const char* ef_search = GetConfigOption("hnsw.ef_search", true, false);
    return ef_search == nullptr || rows > std::strtoll(ef_search, nullptr, 10);
  });
  if (needed) scope.set("hnsw.iterative_scan", "strict_order");
}

}  // namespace ovra::knowledge_base
