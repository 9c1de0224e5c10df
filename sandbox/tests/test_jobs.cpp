// The jobs of the sandbox program's test build: the program's own start (limits, signals,
// descriptors, the allocation hooks) with jobs that crash, hog, spin or report what they were given.
#include "sandbox/jobs.hpp"

#include "common/sandbox/sandbox.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>
#include <fstream>
#include <string>
#include <vector>

namespace ovra::sandbox {

namespace {

std::string status_line(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(line.find_first_not_of(" \t", std::strlen(key)));
  return {};
}

std::string open_descriptors() {
  std::string fds;
  DIR* d = ::opendir("/proc/self/fd");
  const int own = ::dirfd(d);
  std::vector<int> list;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) list.push_back(std::atoi(e->d_name));
  ::closedir(d);
  std::sort(list.begin(), list.end());
  for (int fd : list) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  return fds;
}

}  // namespace

int run_job(const std::string& job, const std::vector<std::string>& args, std::string_view input,
            const std::function<bool(std::string_view)>& write) {
  if (job == "echo") {
    for (const auto& a : args) write(encode_frame('A', a));
    return write(encode_frame('I', input)) ? 0 : 71;
  }
  if (job == "abort") {
    std::fputs("about to abort\nthe last line\n", stderr);
    std::abort();
  }
  if (job == "segv") std::raise(SIGSEGV);
  if (job == "status") {
    std::fputs("why it ended\n", stderr);
    return 3;
  }
  if (job == "no-end") std::_Exit(0);
  if (job == "hog") {
    // As a C library does: allocate, touch, and give up at the first failure.
    for (;;) {
      char* p = static_cast<char*>(std::malloc(64 << 20));
      if (!p) std::abort();
      std::memset(p, 1, 64 << 20);
    }
  }
  if (job == "hog-error") {
    // As a library that handles the failure: its own error, and no crash.
    // Through a volatile pointer: the compiler may take an unused allocation away.
    void* (*volatile allocate)(std::size_t) = std::malloc;
    void* p = allocate(std::size_t{4} << 30);
    return write(encode_frame(tag_error, p ? "allocated" : "out of memory")) ? 0 : 71;
  }
  if (job == "spin") {
    write(encode_frame('S', "spinning"));
    for (volatile unsigned long i = 0;; i = i + 1) {
    }
  }
  if (job == "inspect") {
    rlimit as{}, fsize{}, core{}, cpu{};
    ::getrlimit(RLIMIT_AS, &as);
    ::getrlimit(RLIMIT_FSIZE, &fsize);
    ::getrlimit(RLIMIT_CORE, &core);
    ::getrlimit(RLIMIT_CPU, &cpu);
    struct sigaction term{};
    ::sigaction(SIGTERM, nullptr, &term);
    const std::string report = std::format(
        "fds={} blocked={} pgid_is_pid={} as={} fsize={} core={} cpu={} sigterm_default={} env={}", open_descriptors(),
        status_line("SigBlk:"), ::getpgrp() == ::getpid() ? 1 : 0, as.rlim_cur, fsize.rlim_cur, core.rlim_cur,
        cpu.rlim_cur, term.sa_handler == SIG_DFL ? 1 : 0, std::getenv("HOME") ? "leaked" : "clean");
    return write(encode_frame('R', report)) ? 0 : 71;
  }
  return 64;
}

}  // namespace ovra::sandbox
