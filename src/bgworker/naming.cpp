// Background-worker names.
#include "bgworker/naming.hpp"

#include "common/bgworker/worker_name.hpp"

#include "pg/guard.hpp"

namespace ovra {

// The warning comes with every call that cuts a name, not just the first. Callers get the cut
// name, so a worker is registered and later looked up under the same text.
std::string generate_worker_name(std::string_view stem) {
  WorkerName name = make_worker_name(stem);
  if (name.truncated) {
    const char* full = name.full.c_str();
    const char* cut = name.name.c_str();
    pg::call([full, cut] {
      ereport(WARNING, errcode(ERRCODE_WARNING),
              errmsg("The bgworker name [%s] has more than [%d] characters, truncating to [%s]", full,
                     static_cast<int>(MAX_WORKER_NAME_BYTES), cut));
    });
  }
  return name.name;
}

}  // namespace ovra
