// The sandbox process: outside files (documents, images, model files) are parsed by a program of
// our own, started afresh for each call or batch, under limits set before it reads a byte, so that a
// library that aborts, crashes or runs away on its input takes down only that process. This is the
// caller's side (start, feed, collect, kill, reap) and the frame format both sides share.
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::sandbox {

// The address-space limit of every sandbox process, in bytes: ovra.sandbox_memory_limit, stored by
// its assign hook (1 GiB until then). A job whose input is a mapped file adds the file's size.
void set_memory_limit(std::uint64_t bytes) noexcept;
std::uint64_t memory_limit() noexcept;
// Seconds of CPU time a sandbox process may use before it is stopped.
inline constexpr std::uint32_t cpu_seconds = 600;

// "1 GiB", "768 MiB": a limit as the messages name it.
std::string format_bytes(std::uint64_t bytes);

// The program: $OVRA_SANDBOX_PROGRAM, else `ovra-sandbox` in the ovra/ subdirectory of the directory
// of the loaded object that holds this code (the extension's), else in that directory itself.
std::string program_path();

// One result of the program: a tag and its bytes.
struct Frame {
  char tag = 0;
  std::string bytes;
};

// Tags every job uses: an error of the job itself (its text), and the end of the answer.
inline constexpr char tag_error = 'X';
inline constexpr char tag_end = 'E';

struct Request {
  std::string job;                // the program's first argument
  std::vector<std::string> args;  // the job's own arguments
  std::string input;              // written to the program's standard input, then closed
  std::uint64_t extra_address_space = 0;
  std::vector<std::string> environment;  // NAME=VALUE; nothing of the caller's is passed on
};

struct Failure {
  enum class Kind { Start, Signal, MemoryLimit, CpuLimit, Exit, Canceled, Protocol };
  Kind kind = Kind::Start;
  int number = 0;       // the signal or the exit status
  std::uint64_t limit = 0;
  std::string detail;   // why it could not start, or the last line it wrote to its error output
  std::string log;      // the end of its error output

  // "the renderer stopped with signal 6", "the renderer exceeded its memory limit of 1 GiB", ...
  std::string describe(std::string_view who) const;
};

struct Answer {
  std::vector<Frame> frames;  // in order, the end frame left off
  std::string last_log_line;  // the last line of the program's error output
};

// Whether the caller's statement is to stop; polled about every 50 ms while the program runs.
using CancelCheck = std::function<bool()>;

// Starts the program (posix_spawn, its own process group, default signal mask and dispositions, no
// descriptor but its three pipes and the allocation-failure pipe), feeds it the input, collects its
// frames and reaps it. A cancel kills the whole process group at once and reaps it. A crash, a
// limit, a kill or an answer without its end frame is a Failure, never anything worse.
std::expected<Answer, Failure> run(const Request& request, const CancelCheck& canceled = {});

// Kills every sandbox process this process has running (on its way out).
void kill_running() noexcept;

// --- both sides --------------------------------------------------------------------------------

// A frame on the wire: its tag, its length (8 bytes, little-endian) and its bytes.
std::string encode_frame(char tag, std::string_view bytes);
// Reads the frames of `wire` in order; nothing when a length runs past the end.
std::optional<std::vector<Frame>> decode_frames(std::string_view wire);

// Length-prefixed fields inside a frame or an input.
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
void put_bytes(std::string& out, std::string_view bytes);
// A reader over such fields; every read fails once the data runs out.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string_view> bytes();
  std::string_view rest() const noexcept { return data_; }
  bool empty() const noexcept { return data_.empty(); }

 private:
  std::string_view data_;
};

}  // namespace ovra::sandbox
