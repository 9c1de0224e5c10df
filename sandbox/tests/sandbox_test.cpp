// The caller's side of the sandbox process against the program's own start, with test jobs: how a
// process is started (limits, signals, descriptors, process group), what its crashes, limits,
// exits and cancels become, and that every process is reaped.
#include "common/sandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <format>
#include <cerrno>
#include <fcntl.h>

namespace sb = ovra::sandbox;

namespace {

sb::Request job(std::string name, std::string input = {}, std::vector<std::string> args = {}) {
  sb::Request r;
  r.job = std::move(name);
  r.input = std::move(input);
  r.args = std::move(args);
  return r;
}

// No child of this process is left to reap.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

}  // namespace

TEST(Sandbox, FramesComeBackInOrderAndLargeInputPasses) {
  std::string big(24 << 20, 'x');  // more than a pipe holds: written while the answer is read
  big[12345] = 'y';
  auto answer = sb::run(job("echo", big, {"one", "two"}));
  ASSERT_TRUE(answer) << answer.error().describe("program");
  ASSERT_EQ(answer->frames.size(), 3u);
  EXPECT_EQ(answer->frames[0].bytes, "one");
  EXPECT_EQ(answer->frames[1].bytes, "two");
  EXPECT_EQ(answer->frames[2].tag, 'I');
  EXPECT_EQ(answer->frames[2].bytes, big);
  EXPECT_TRUE(no_children());
}

TEST(Sandbox, StartsWithItsLimitsDefaultSignalsAndOnlyItsPipes) {
  // The caller blocks every signal, ignores one and holds a descriptor without close-on-exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  auto* previous = ::signal(SIGTERM, SIG_IGN);
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ::setenv("HOME", "/somewhere", 1);
  sb::set_memory_limit(512ull << 20);
  auto answer = sb::run(job("inspect"));
  sb::set_memory_limit(1ull << 30);
  ::close(stray);
  ::signal(SIGTERM, previous);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(answer) << answer.error().describe("program");
  ASSERT_EQ(answer->frames.size(), 1u);
  EXPECT_EQ(answer->frames[0].bytes,
            std::format("fds=0,1,2,3 blocked=0000000000000000 pgid_is_pid=1 as={} fsize=0 core=0 cpu={} sigterm_default=1 env=clean",
                        512ull << 20, sb::cpu_seconds));
}

TEST(Sandbox, CrashesLimitsAndExitsBecomeFailures) {
  struct Case {
    const char* job;
    sb::Failure::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"abort", sb::Failure::Kind::Signal, "the renderer stopped with signal 6"},
      {"segv", sb::Failure::Kind::Signal, "the renderer stopped with signal 11"},
      {"hog", sb::Failure::Kind::MemoryLimit, "the renderer exceeded its memory limit of 256 MiB"},
      {"hog-error", sb::Failure::Kind::MemoryLimit, "the renderer exceeded its memory limit of 256 MiB"},
      {"status", sb::Failure::Kind::Exit, "the renderer ended with status 3: why it ended"},
      {"no-end", sb::Failure::Kind::Protocol, "the renderer gave an answer that could not be read"},
      {"no-such-job", sb::Failure::Kind::Exit, "the renderer ended with status 64"},
  };
  sb::set_memory_limit(256ull << 20);
  for (const Case& c : cases) {
    auto answer = sb::run(job(c.job));
    ASSERT_FALSE(answer) << c.job;
    EXPECT_EQ(answer.error().kind, c.kind) << c.job;
    EXPECT_EQ(answer.error().describe("renderer"), c.text) << c.job;
  }
  sb::set_memory_limit(1ull << 30);
  auto aborted = sb::run(job("abort"));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().detail, "the last line");
  EXPECT_NE(aborted.error().log.find("about to abort\n"), std::string::npos);
  EXPECT_TRUE(no_children());
}

TEST(Sandbox, ACancelKillsAndReapsTheProcessAtOnce) {
  int asked = 0;
  // The job spins until its CPU limit: only the cancel ends it as Canceled.
  auto answer = sb::run(job("spin"), [&] { return ++asked > 4; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, sb::Failure::Kind::Canceled);
  EXPECT_TRUE(no_children());
}

TEST(Sandbox, AProgramThatCannotStartIsAStartFailure) {
  ::setenv("OVRA_SANDBOX_PROGRAM", "/nonexistent/ovra-sandbox", 1);
  auto answer = sb::run(job("echo"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, sb::Failure::Kind::Start);
  EXPECT_EQ(answer.error().describe("reader"),
            "the reader could not be started: /nonexistent/ovra-sandbox: No such file or directory");
}

TEST(SandboxFrames, DecodeRefusesALengthPastTheEnd) {
  const std::string wire = sb::encode_frame('A', "abc") + sb::encode_frame('E', "");
  auto frames = sb::decode_frames(wire);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].bytes, "abc");
  EXPECT_FALSE(sb::decode_frames(wire.substr(0, wire.size() - 1)));
  std::string huge(1, 'A');
  sb::put_u64(huge, ~0ull);
  EXPECT_FALSE(sb::decode_frames(huge));
  EXPECT_EQ(sb::format_bytes(1ull << 30), "1 GiB");
  EXPECT_EQ(sb::format_bytes(768ull << 20), "768 MiB");
}

TEST(Sandbox, AProgramThatEndsBeforeReadingItsInputFailsWithoutSignallingTheCaller) {
  // With a limit below what the program needs to start, it ends before it has read its input: the
  // caller's writes meet a closed pipe, and SIGPIPE (fatal by default) must not reach the caller.
  sb::set_memory_limit(1ull << 20);
  auto answer = sb::run(job("echo", std::string(8 << 20, 'x')));
  sb::set_memory_limit(1ull << 30);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().kind, sb::Failure::Kind::Canceled);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_TRUE(no_children());
}
