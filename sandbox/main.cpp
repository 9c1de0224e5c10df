// ovra-sandbox: parses one call's outside files (PDF pages and text, images, a GGUF probe) in a
// process of its own, started by the extension for that call. Its limits are set before it reads a
// byte of input; a library that aborts, crashes or runs out of memory on the input ends this process
// only, and the caller turns that into the call's error.
//   ovra-sandbox JOB PARENT-PID ADDRESS-SPACE CPU-SECONDS [JOB ARGUMENTS...] < input > frames
#include "sandbox/jobs.hpp"

#include "common/sandbox/sandbox.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

// --- allocation failures ---------------------------------------------------------------------------
// Every allocation of this process and of the libraries it loads goes through these, so that a
// failed one is announced on descriptor 3 before the library that asked for it gives up (most
// abort): the caller then reports the memory limit rather than the signal.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

void announce_allocation_failure() noexcept {
  const char mark = 'M';
  [[maybe_unused]] ssize_t ignored = ::write(3, &mark, 1);
}

template <class P>
P checked(P p, bool asked) noexcept {
  if (!p && asked) announce_allocation_failure();
  return p;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t n) { return checked(__libc_malloc(n), true); }
__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  return checked(__libc_calloc(n, size), n != 0 && size != 0);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) { return checked(__libc_realloc(p, n), n != 0); }
__attribute__((visibility("default"))) void* memalign(size_t align, size_t n) {
  return checked(__libc_memalign(align, n), true);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t n) {
  return checked(__libc_memalign(align, n), true);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = checked(__libc_memalign(align, n), true);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

namespace {

std::uint64_t number(const char* text) {
  std::uint64_t v = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) std::_Exit(64);
  return v;
}

void limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit l{soft, hard};
  if (::setrlimit(resource, &l) != 0) std::_Exit(65);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t k = ::write(fd, bytes.data(), bytes.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

std::string read_all(int fd) {
  std::string in;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t k = ::read(fd, buffer, sizeof buffer);
    if (k > 0) {
      in.append(buffer, static_cast<std::size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) std::_Exit(66);
    return in;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: ovra-sandbox JOB PARENT-PID ADDRESS-SPACE CPU-SECONDS [ARGUMENTS...]\n", stderr);
    return 64;
  }
  // Gone with the caller: if it dies first (even by SIGKILL), so does this process.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (static_cast<std::uint64_t>(::getppid()) != number(argv[2])) return 67;
  const std::uint64_t address_space = number(argv[3]);
  const std::uint64_t cpu = number(argv[4]);
  limit(RLIMIT_AS, address_space, address_space);
  limit(RLIMIT_CPU, cpu, cpu + 1);
  limit(RLIMIT_FSIZE, 0, 0);
  limit(RLIMIT_CORE, 0, 0);
  // A library that tries to write a file (a font cache) gets an error, not SIGXFSZ.
  ::signal(SIGXFSZ, SIG_IGN);
  // Each malloc arena reserves 64 MiB of address space: a few serve the page readers' threads.
  ::mallopt(M_ARENA_MAX, 2);
  std::set_new_handler([] {
    announce_allocation_failure();
    throw std::bad_alloc();
  });

  const std::string job = argv[1];
  std::vector<std::string> args(argv + 5, argv + argc);
  const std::string input = read_all(0);
  std::string answer;
  int rc = 0;
  try {
    rc = ovra::sandbox::run_job(job, args, input, [](std::string_view frames) { return write_all(1, frames); });
  } catch (const std::bad_alloc&) {
    return 70;
  }
  if (rc == 0 && !write_all(1, ovra::sandbox::encode_frame(ovra::sandbox::tag_end, {}))) return 71;
  return rc;
}
