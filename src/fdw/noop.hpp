// The routine of a foreign-data wrapper whose tables hold no rows: a scan plans at zero cost and
// ends at once, and every other operation is left to the server to refuse.
#pragma once

#include "pg/postgres.hpp"

namespace ovra::fdw {

// A new FdwRoutine node in the current memory context, as the datum a handler function returns.
// May raise (out of memory); it owns nothing, so a caller may let the error pass.
Datum create_noop_fdw_handler_datum();

}  // namespace ovra::fdw
