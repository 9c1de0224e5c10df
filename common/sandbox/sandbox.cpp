// The caller's side of the sandbox process: posix_spawn (never fork: the caller has threads), the
// pipes polled together so that no write or read can hang the caller, and the reaping.
#include "common/sandbox/sandbox.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <mutex>
#include <set>
#include <utility>

namespace ovra::sandbox {
namespace {

std::atomic<std::uint64_t> limit_bytes{1ull << 30};

// The processes running now, so that an exit of the caller takes them along.
std::mutex running_mutex;
// Callers hold running_mutex for as long as they use the set.
std::set<pid_t>& running() {
  static std::set<pid_t>* pids = new std::set<pid_t>;  // outlives every static destructor
  return *pids;
}

void note_running(pid_t pid, bool on) {
  std::lock_guard lock(running_mutex);
  if (on)
    running().insert(pid);
  else
    running().erase(pid);
}

void at_exit_kill() { kill_running(); }

// A descriptor closed when its holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, which reset() passes over, so a descriptor is closed by one holder
  // only.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The descriptor held before goes to `o` and is closed when that one is destroyed.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a write end
  // held there would keep the reads below from ever meeting end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child's ends are moved above the standard descriptors first, so that no dup2 of the spawn
// lands on a descriptor another dup2 still has to read.
std::optional<Fd> above_standard(const Fd& fd) {
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return std::nullopt;
  return Fd(moved);
}

// Keeps the other status flags. The drain loop in run() reads until EAGAIN, so a blocking
// descriptor would stall it.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Failure start_failure(std::string text) { return Failure{Failure::Kind::Start, 0, 0, std::move(text), {}}; }

// Trailing breaks and spaces go first, so "a\nb\n" gives "b" and not an empty line. Control
// characters other than tab become spaces, and an empty log gives an empty string.
std::string last_line(std::string_view log) {
  while (!log.empty() && (log.back() == '\n' || log.back() == '\r' || log.back() == ' ')) log.remove_suffix(1);
  const auto cut = log.find_last_of('\n');
  if (cut != std::string_view::npos) log.remove_prefix(cut + 1);
  std::string line(log);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
  return line;
}

// The error output kept: its end, which holds the last line.
constexpr std::size_t log_keep = 16 * 1024;

}  // namespace

// Relaxed order is enough: the number stands alone and no other data is published with it. A run
// reads it once at its start, so a change affects later runs.
void set_memory_limit(std::uint64_t bytes) noexcept { limit_bytes.store(bytes, std::memory_order_relaxed); }
std::uint64_t memory_limit() noexcept { return limit_bytes.load(std::memory_order_relaxed); }

// Uses a larger unit only when it divides evenly, so nothing is rounded: 1536 MiB stays "1536 MiB"
// and 1000 stays "1000 bytes".
std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1ull << 20, gib = 1ull << 30;
  if (bytes % gib == 0) return std::format("{} GiB", bytes / gib);
  if (bytes % mib == 0) return std::format("{} MiB", bytes / mib);
  return std::format("{} bytes", bytes);
}

// `number` holds the signal or the exit status by kind, and `limit` holds bytes for MemoryLimit
// but seconds for CpuLimit.
std::string Failure::describe(std::string_view who) const {
  switch (kind) {
    case Kind::Start: return std::format("the {} could not be started: {}", who, detail);
    case Kind::Signal: return std::format("the {} stopped with signal {}", who, number);
    case Kind::MemoryLimit: return std::format("the {} exceeded its memory limit of {}", who, format_bytes(limit));
    case Kind::CpuLimit: return std::format("the {} exceeded its CPU time limit of {} s", who, limit);
    case Kind::Exit:
      return detail.empty() ? std::format("the {} ended with status {}", who, number)
                            : std::format("the {} ended with status {}: {}", who, number, detail);
    case Kind::Canceled: return std::format("the {} was canceled", who);
    case Kind::Protocol: return std::format("the {} gave an answer that could not be read", who);
  }
  return std::string(who);
}

// A non-empty environment variable wins unchecked. Otherwise the search starts in the directory of
// the binary that holds this very function, found through dladdr, with the fixed directory as the
// fallback.
std::string program_path() {
  if (const char* env = std::getenv("OVRA_SANDBOX_PROGRAM"); env && *env) return env;
  Dl_info info{};
  std::filesystem::path dir = "/usr/lib/ovra";
  if (dladdr(reinterpret_cast<void*>(&program_path), &info) != 0 && info.dli_fname && *info.dli_fname)
    dir = std::filesystem::path(info.dli_fname).parent_path();
  for (const auto& candidate : {dir / "ovra" / "ovra-sandbox", dir / "ovra-sandbox"}) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate.string();
  }
  // With neither candidate present the first is still returned, so that the failed spawn names a
  // path in its error.
  return (dir / "ovra" / "ovra-sandbox").string();
}

void kill_running() noexcept {
  std::lock_guard lock(running_mutex);
  // The negative number addresses the process group, whose id equals the pid because run() makes
  // each program the leader of its own group. Reaping stays with run().
  for (pid_t pid : running()) ::kill(-pid, SIGKILL);
}

// Starts the program, feeds it the input while collecting its output, reaps it, and then sorts the
// ending into a Failure or an Answer. An Answer needs exit status 0 and frames that close with
// tag_end. The calling thread is held throughout, and `canceled` is called on it.
std::expected<Answer, Failure> run(const Request& request, const CancelCheck& canceled) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(at_exit_kill); });

  // Four channels: the input, the framed answer, the error output, and a mark on which any byte
  // means that an allocation failed.
  auto in = make_pipe(), out = make_pipe(), err = make_pipe(), mark = make_pipe();
  if (!in || !out || !err || !mark) return std::unexpected(start_failure(std::strerror(errno)));
  auto child_in = above_standard(in->read), child_out = above_standard(out->write),
       child_err = above_standard(err->write), child_mark = above_standard(mark->write);
  if (!child_in || !child_out || !child_err || !child_mark) return std::unexpected(start_failure(std::strerror(errno)));
  in->read.reset();
  out->write.reset();
  err->write.reset();
  mark->write.reset();

  const std::string program = program_path();
  // The sum is both the limit handed to the program and the number shown in a MemoryLimit failure.
  const std::uint64_t address_space = memory_limit() + request.extra_address_space;
  std::vector<std::string> args = {program, request.job, std::to_string(::getpid()), std::to_string(address_space),
                                   std::to_string(cpu_seconds)};
  args.insert(args.end(), request.args.begin(), request.args.end());
  // These pointers reach into the strings of `args`, which must not change or grow before the
  // spawn; the list ends with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program gets exactly these variables and inherits none of the caller's. The copy provides
  // the writable strings that envp asks for.
  std::vector<std::string> env = request.environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, child_in->get(), 0);
  posix_spawn_file_actions_adddup2(&actions, child_out->get(), 1);
  posix_spawn_file_actions_adddup2(&actions, child_err->get(), 2);
  posix_spawn_file_actions_adddup2(&actions, child_mark->get(), 3);
  // The actions run in the order added, so this comes after every dup2: it closes the sources,
  // which sit at 10 or above, and whatever else the caller had open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handlers keep the program from inheriting signals that the caller
  // blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group numbered like the child's pid; the kill(-pid) calls depend on it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The caller must drop its copies too: a write end kept here would hide the end of the output,
  // and a read end kept here would hide that the program stopped reading.
  child_in->reset();
  child_out->reset();
  child_err->reset();
  child_mark->reset();
  if (rc != 0) return std::unexpected(start_failure(std::format("{}: {}", program, std::strerror(rc))));
  note_running(pid, true);

  // A program that ends before it has read its input makes the write fail with EPIPE; the signal
  // that comes with it is held back on this thread and taken away, whatever the caller does with it.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already waiting before the writes belongs to the caller and must be left for it.
  const bool pipe_was_pending = sigismember(&pending, SIGPIPE) == 1;
  struct PipeSignalGuard {
    const sigset_t& only;
    const sigset_t& before;
    bool was_pending;
    ~PipeSignalGuard() {
      sigset_t now;
      sigpending(&now);
      // The signal is taken while still blocked; restoring the mask first would deliver it. The
      // zero timeout keeps this from waiting.
      if (!was_pending && sigismember(&now, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&only, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  } pipe_guard{pipe_only, before, pipe_was_pending};

  set_nonblocking(in->write.get());
  set_nonblocking(out->read.get());
  set_nonblocking(err->read.get());
  set_nonblocking(mark->read.get());

  std::string wire, log;
  bool allocation_failed = false, was_canceled = false;
  std::size_t written = 0;
  // Without input the program meets end of file at once.
  if (request.input.empty()) in->write.reset();
  bool out_open = true, err_open = true, mark_open = true;
  char buffer[65536];
  // The mark pipe alone does not keep the loop going; it is read once more after the wait.
  while (out_open || err_open) {
    if (canceled && canceled()) {
      was_canceled = true;
      break;
    }
    pollfd fds[4];
    nfds_t n = 0;
    // Positions in `fds`; -1 means that the pipe is not polled in this round.
    int w = -1, o = -1, e = -1, m = -1;
    if (in->write.get() >= 0) fds[w = n++] = {in->write.get(), POLLOUT, 0};
    if (out_open) fds[o = n++] = {out->read.get(), POLLIN, 0};
    if (err_open) fds[e = n++] = {err->read.get(), POLLIN, 0};
    if (mark_open) fds[m = n++] = {mark->read.get(), POLLIN, 0};
    // The 50 ms timeout bounds the time between two cancel checks while the pipes are quiet.
    const int ready = ::poll(fds, n, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (w >= 0 && fds[w].revents) {
      if (fds[w].revents & (POLLERR | POLLHUP)) {
        in->write.reset();  // the program stopped reading: its answer tells why
      } else {
        // A pipe may take less than offered, so `written` keeps the offset for the next round.
        // Closing after the last byte tells the program that the input is complete.
        const ssize_t k = ::write(in->write.get(), request.input.data() + written,
                                  std::min<std::size_t>(request.input.size() - written, 1 << 20));
        if (k > 0) written += static_cast<std::size_t>(k);
        if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == request.input.size()) in->write.reset();
      }
    }
    auto drain = [&](int index, const Fd& fd, bool& open, auto&& keep) {
      if (index < 0 || !fds[index].revents) return;
      for (;;) {
        const ssize_t k = ::read(fd.get(), buffer, sizeof buffer);
        if (k > 0) {
          keep(std::string_view(buffer, static_cast<std::size_t>(k)));
          continue;
        }
        // Zero is end of file. EAGAIN and EINTR leave the pipe open for the next round; any other
        // error counts as its end.
        if (k == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
        break;
      }
    };
    drain(o, out->read, out_open, [&](std::string_view s) { wire.append(s); });
    drain(e, err->read, err_open, [&](std::string_view s) {
      log.append(s);
      // Cutting only past twice the kept size avoids shifting the text on every read: at 33000
      // bytes the log shrinks to its last 16384.
      if (log.size() > 2 * log_keep) log.erase(0, log.size() - log_keep);
    });
    drain(m, mark->read, mark_open, [&](std::string_view s) { allocation_failed = allocation_failed || !s.empty(); });
  }
  // With both outputs closed the program may finish by itself; after a cancel or a failed poll it
  // is killed so that the wait below can end.
  if (was_canceled || out_open || err_open) ::kill(-pid, SIGKILL);
  // A program that closed its output may still run: the wait goes on polling the cancel check.
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      if (!was_canceled && canceled && canceled()) {
        was_canceled = true;
        ::kill(-pid, SIGKILL);
      }
      ::usleep(10000);
    }
  }
  // Whatever of the group is left (nothing, unless the program started one) goes with it.
  ::kill(-pid, SIGKILL);
  note_running(pid, false);
  // A failed allocation the program announced just before it ended.
  if (mark_open && ::read(mark->read.get(), buffer, 1) > 0) allocation_failed = true;

  // Comes before the status is judged, since the SIGKILL sent for the cancel would otherwise be
  // reported as a signal or a CPU limit.
  if (was_canceled) return std::unexpected(Failure{Failure::Kind::Canceled, 0, 0, {}, {}});
  Answer answer;
  answer.last_log_line = last_line(log);
  // User and system time together, in seconds: 2 s and 1 s with 250000 µs give 3.25.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The kernel sends SIGXCPU at the soft CPU limit and SIGKILL at the hard one. SIGKILL has
    // other senders, so it counts only when the measured time reached the limit.
    if (sig == SIGXCPU || (sig == SIGKILL && cpu >= cpu_seconds))
      return std::unexpected(Failure{Failure::Kind::CpuLimit, sig, cpu_seconds, {}, {}});
    if (allocation_failed) return std::unexpected(Failure{Failure::Kind::MemoryLimit, sig, address_space, {}, {}});
    return std::unexpected(Failure{Failure::Kind::Signal, sig, 0, answer.last_log_line, log});
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    if (allocation_failed) return std::unexpected(Failure{Failure::Kind::MemoryLimit, code, address_space, {}, {}});
    return std::unexpected(Failure{Failure::Kind::Exit, code, 0, answer.last_log_line, log});
  }
  auto frames = decode_frames(wire);
  // The closing frame shows that the answer is whole: output cut exactly between two frames still
  // decodes but lacks it. The empty test must precede back().
  if (!frames || frames->empty() || frames->back().tag != tag_end) {
    if (allocation_failed) return std::unexpected(Failure{Failure::Kind::MemoryLimit, 0, address_space, {}, {}});
    return std::unexpected(Failure{Failure::Kind::Protocol, 0, 0, answer.last_log_line, log});
  }
  frames->pop_back();
  // A job that failed after an allocation did (a library that handled it with an error of its own)
  // met the limit: that is the error worth showing.
  if (allocation_failed)
    for (const Frame& f : *frames)
      if (f.tag == tag_error) return std::unexpected(Failure{Failure::Kind::MemoryLimit, 0, address_space, {}, {}});
  answer.frames = std::move(*frames);
  return answer;
}

// --- frames --------------------------------------------------------------------------------------

void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first whatever the machine's own order: 0x0102 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes);
}

std::optional<std::uint32_t> FieldReader::u32() {
  if (data_.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  // The step through unsigned char prevents sign extension: a byte 0x80 would otherwise set all
  // the higher bits too.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
  data_.remove_prefix(4);
  return v;
}

std::optional<std::uint64_t> FieldReader::u64() {
  if (data_.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
  data_.remove_prefix(8);
  return v;
}

// The length is compared with what remains after it, so a false one cannot reach past the data. On
// that failure the length itself is already consumed. The view points into the reader's data and
// lasts no longer than it.
std::optional<std::string_view> FieldReader::bytes() {
  auto n = u64();
  if (!n || *n > data_.size()) return std::nullopt;
  auto out = data_.substr(0, *n);
  data_.remove_prefix(*n);
  return out;
}

// One tag byte, eight length bytes, then the content: a two-byte content makes a frame of 11
// bytes.
std::string encode_frame(char tag, std::string_view bytes) {
  std::string out(1, tag);
  put_bytes(out, bytes);
  return out;
}

// One incomplete frame rejects the whole text, while empty text gives an empty list, which run()
// tests for separately. The contents are copied, so the frames outlive `wire`.
std::optional<std::vector<Frame>> decode_frames(std::string_view wire) {
  std::vector<Frame> frames;
  FieldReader r(wire);
  while (!r.empty()) {
    const char tag = r.rest().front();
    r = FieldReader(r.rest().substr(1));
    auto bytes = r.bytes();
    if (!bytes) return std::nullopt;
    frames.push_back({tag, std::string(*bytes)});
  }
  return frames;
}

}  // namespace ovra::sandbox
