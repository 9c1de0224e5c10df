// The library's entry: module magic and process initialisation.
#include "pg/guard.hpp"

extern "C" {
PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
}

void _PG_init(void) {
  ::ovra::pg::entry([] {});
}
