// Background-worker names.
#include "common/bgworker/worker_name.hpp"

namespace ovra {

namespace {

// Escapes a worker name and shortens it when the escaped form is too long. The cut is chosen on
// the raw bytes, with written_width giving what each will take once written, so no escape is
// split.
bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::size_t written_width(unsigned char c) { return printable(c) ? 1 : 4; }

bool continues_character(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string written(std::string_view raw) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (printable(c)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

}  // namespace

WorkerName make_worker_name(std::string_view stem) {
  std::string raw = "ovra ";
  raw += stem;
  WorkerName out;
  out.full = written(raw);
  if (out.full.size() <= MAX_WORKER_NAME_BYTES) {
    out.name = out.full;
    return out;
  }
  // Keep the end, which tells workers apart (database OIDs, pipeline ids).
  std::size_t begin = raw.size();
  std::size_t kept = 0;
  // Walks back from the end while the written form fits. In a tail of two-byte characters each
  // byte takes 4, so 23 bytes fit (92); the first is a continuation byte and is skipped, leaving
  // 22.
  while (begin > 0 && kept + written_width(raw[begin - 1]) <= MAX_WORKER_NAME_BYTES)
    kept += written_width(raw[--begin]);
  while (begin < raw.size() && continues_character(raw[begin])) ++begin;
  out.name = written(std::string_view(raw).substr(begin));
  out.truncated = true;
  return out;
}

}  // namespace ovra
