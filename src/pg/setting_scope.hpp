// Settings changed for the length of a C++ scope: a GUC nest level of its own, popped (and every
// value set in it restored) when the scope ends, however it ends.
#pragma once

#include "pg/guard.hpp"

namespace ovra::pg {

class SettingScope {
 public:
  SettingScope();
  ~SettingScope();
  SettingScope(const SettingScope&) = delete;
  SettingScope& operator=(const SettingScope&) = delete;

  // Sets `name` to `value` as a function's SET clause would; a refused value is the server's error.
  void set(const char* name, const char* value);
  // The search path of a security-restricted operation (pg_catalog, pg_temp), as the server's own
  // maintenance commands set it.
  void restrict_search_path();

 private:
  int level_;
  int exceptions_;  // in flight when the scope began: more at its end means it is left by one
};

}  // namespace ovra::pg
