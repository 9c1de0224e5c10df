// The server's headers, for the extension library only. postgres.h comes first, everything inside
// extern "C"; no header of the server-free libraries may be included after this one.
#pragma once

extern "C" {
#include "postgres.h"

#include "access/xact.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
}
