// The root background worker's registration, made when the library is preloaded into the
// postmaster.
#include "bgworker/setup.hpp"

#include "bgworker/naming.hpp"
#include "bgworker/registration.hpp"
#include "pg/guard.hpp"

namespace ovra::bgworker {

namespace {
// Seconds the server waits before it starts a crashed root worker again.
constexpr int ROOT_RESTART_S = 13;
}  // namespace

void bgworker_load() {
  if (IsBinaryUpgrade) {
    pg::call([] {
      ereport(DEBUG1, errmsg("ovra bgworker_load called during PG upgrade, aborting bgworker startup"));
    });
    return;
  }
  // Both tests are needed: IsUnderPostmaster is true in a child of the postmaster, and
  // IsPostmasterEnvironment is false in a standalone backend. Only the postmaster itself goes on.
  if (IsUnderPostmaster || !IsPostmasterEnvironment) {
    pg::call([] {
      ereport(DEBUG1,
              errmsg("ovra bgworker_load called outside of postmaster process, aborting bgworker startup"));
    });
    return;
  }
  BackgroundWorker worker =
      worker_record(generate_worker_name("root bgworker"), "bgworker_db_dispatcher", ROOT_RESTART_S, Int32GetDatum(0));
  // A local record is enough, since RegisterBackgroundWorker copies it.
  BackgroundWorker* w = &worker;
  pg::call([w] {
    RegisterBackgroundWorker(w);
    ereport(DEBUG1, errmsg("ovra bgworker init complete"));
  });
}

}  // namespace ovra::bgworker
