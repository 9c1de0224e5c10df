// The interrupt check that ends a wait for the CPU pool or an I/O runtime.
#pragma once

namespace ovra::pg {

// Run after a wait for work on the pool or a runtime has returned. When the postmaster is gone the
// process ends as the server's own waits end it (they notice that, a condition variable does not);
// otherwise pending interrupts are processed, so a cancel or timeout that stopped the work is
// raised as the server's own error.
void check_for_interrupts();

}  // namespace ovra::pg
