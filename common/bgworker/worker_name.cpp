// Background-worker names.
#include "common/bgworker/worker_name.hpp"

namespace ovra {

WorkerName make_worker_name(std::string_view stem) {
  WorkerName out;
  out.full = "ovra ";
  out.full += stem;
  if (out.full.size() <= MAX_WORKER_NAME_BYTES) {
    out.name = out.full;
    return out;
  }
  // Keep the end, which tells workers apart (database OIDs, pipeline ids); never start inside a
  // multi-byte character.
  std::size_t cut = out.full.size() - MAX_WORKER_NAME_BYTES;
  while (cut < out.full.size() && (static_cast<unsigned char>(out.full[cut]) & 0xC0) == 0x80) ++cut;
  out.name = out.full.substr(cut);
  out.truncated = true;
  return out;
}

}  // namespace ovra
