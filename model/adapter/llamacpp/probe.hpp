// The one-time probe of a GGUF file: llama.cpp loads it in the sandbox process, with the parameters
// the adapters load it with, before any backend maps it. llama.cpp asserts (and aborts) on many
// damaged files; the probe's process takes that instead of the server. The verdict is kept beside
// the file, so that each file is probed once.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::adapter::llamacpp {

// The file at `path` (the first of a split model) loads in llama.cpp: a verdict kept in
// "{file}.ovra-probe" (owned by this process's user), keyed by the file's SHA-256 for a hub file
// (`hub_sha256`, the hub's own when it gave one, else computed) and by path, size and
// modification time for a local path, else a probe in the sandbox. A failure names llama.cpp's own
// last log line, or how the probe's process ended ("the probe stopped with signal 6").
model::ModelResult<void> probe_gguf(const std::filesystem::path& path, bool hub_file);

// The sandbox's side (job "gguf-probe"): argument the path; llama.cpp's log lines go to the error
// output, whose last line the caller keeps; an error frame when the file does not load.
int probe_job(const std::vector<std::string>& args, std::string_view input,
              const std::function<bool(std::string_view)>& write);

}  // namespace ovra::adapter::llamacpp
