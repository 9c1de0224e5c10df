/* A stand-in for a sibling extension of the same maker that defines the shared allow-list setting
 * before ovra loads; test build only. */
#include "postgres.h"

#include "fmgr.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

static char *shared_allowlist = NULL;

PGDLLEXPORT void _PG_init(void);

void
_PG_init(void)
{
	DefineCustomStringVariable("torvane.egress_allowlist", "Defined by the sibling extension.", NULL,
							   &shared_allowlist, NULL, PGC_SUSET, 0, NULL, NULL, NULL);
}
