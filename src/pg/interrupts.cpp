// The interrupt check after waits.
#include "pg/interrupts.hpp"

#include "pg/guard.hpp"

extern "C" {
#include "storage/pmsignal.h"
}

namespace ovra::pg {

// Both checks run inside `call`, so a raised cancel becomes a ServerError that unwinds the C++
// frames instead of jumping over them.
void check_for_interrupts() {
  call([] {
    if (IsUnderPostmaster && !PostmasterIsAlive())
      ereport(FATAL, errcode(ERRCODE_ADMIN_SHUTDOWN), errmsg("terminating connection due to unexpected postmaster exit"));
    CHECK_FOR_INTERRUPTS();
  });
}

}  // namespace ovra::pg
