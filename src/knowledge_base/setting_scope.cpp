// GUC nest levels for a C++ scope.
#include "knowledge_base/setting_scope.hpp"

#include <cstring>
#include <exception>

extern "C" {
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/guc.h"
}

namespace ovra::knowledge_base {

SettingScope::SettingScope()
    : level_(pg::call([] { return NewGUCNestLevel(); })), exceptions_(std::uncaught_exceptions()) {}

SettingScope::~SettingScope() {
  // Left by a server error, levels that the failed statement opened inside this one are popped with
  // it, their values undone as an abort would. Restoring runs only assign hooks, which never raise.
  AtEOXact_GUC(std::uncaught_exceptions() <= exceptions_, level_);
}

void SettingScope::set(const char* name, const char* value) {
  pg::call([&] {
    (void)set_config_option(name, value, superuser() ? PGC_SUSET : PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true,
                            0, false);
  });
}

void prefer_iterative_index_scans(SettingScope& scope) {
  // pgvector defines its settings when its library loads, which the first vector datum would do
  // later; before that, a value read here could be a placeholder.
  const bool off = pg::call([] {
    load_file("$libdir/vector", false);
    const char* current = GetConfigOption("hnsw.iterative_scan", true, false);
    return current != nullptr && std::strcmp(current, "off") == 0;
  });
  if (off) scope.set("hnsw.iterative_scan", "strict_order");
}

}  // namespace ovra::knowledge_base
