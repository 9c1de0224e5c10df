// Registration of the root background worker.
#pragma once

namespace ovra::bgworker {

// Registers the root worker when the library is preloaded into the postmaster; in upgrade mode and
// in any other process it only says why it does not (DEBUG1).
void bgworker_load();

}  // namespace ovra::bgworker
