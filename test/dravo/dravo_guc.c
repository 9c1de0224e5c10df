/* The storage extension's stand-in setting: the allowed local roots, superuser-only and kept out of
 * RESET ALL; test build only. */
#include "postgres.h"

#include "fmgr.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

static char *allowed_local_fs_paths = NULL;

PGDLLEXPORT void _PG_init(void);

void
_PG_init(void)
{
	DefineCustomStringVariable("dravo.allowed_local_fs_paths", "Allowed local filesystem paths",
							   "List of path roots that are allowed to be prefixes of local filesystem storage locations, separated with a colon",
							   &allowed_local_fs_paths, NULL, PGC_SUSET, GUC_NO_RESET_ALL, NULL, NULL, NULL);
	MarkGUCPrefixReserved("dravo");
}
