// Names of the extension's background workers. The name is both the registered name and the
// backend type shown in pg_stat_activity, where workers find each other, so one stem must always
// give the same name.
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ovra {

// The server keeps 95 bytes of a worker's name and type (its fields hold a terminating zero too).
inline constexpr std::size_t MAX_WORKER_NAME_BYTES = 95;

struct WorkerName {
  std::string name;  // what to register
  std::string full;  // "ovra " + stem, written out, before any cut
  bool truncated = false;
};

// "ovra " + stem with every byte outside printable ASCII written \xNN. The server hands a dynamic
// worker an ASCII-safe copy of its registered name while pg_stat_activity shows the registered
// bytes, so a name with other bytes would never find itself there. A longer name keeps its last
// bytes, at most MAX_WORKER_NAME_BYTES of them, and never starts inside an escape or a character.
WorkerName make_worker_name(std::string_view stem);

}  // namespace ovra
