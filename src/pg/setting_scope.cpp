// GUC nest levels for a C++ scope.
#include "pg/setting_scope.hpp"

#include <exception>

extern "C" {
#include "miscadmin.h"
#include "utils/guc.h"
}

namespace ovra::pg {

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

void SettingScope::restrict_search_path() {
  pg::call([] { RestrictSearchPath(); });
}

}  // namespace ovra::pg
