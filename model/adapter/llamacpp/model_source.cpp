/*
 * Turns a model source into a loaded llama.cpp model. The source is first resolved to a path on
 * disk, either the given local file or files obtained through the hub cache, and each file's
 * leading bytes are checked. Opening then takes a share of the backend, has the file probed in the
 * sandbox and only after that loads it in this process. Errors travel back as results at each
 * step, and a later step runs only if the earlier ones succeeded.
 */
#include "model/adapter/llamacpp/model_source.hpp"

#include "common/text/utf8.hpp"
#include "model/adapter/llamacpp/error.hpp"
#include "model/adapter/llamacpp/llama_api.hpp"
#include "model/adapter/llamacpp/probe.hpp"
#include "runtime/host/hooks.hpp"
#include "model/hub/cache.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <format>
#include <system_error>

namespace ovra::adapter::llamacpp {

using model::ModelError;
using model::ModelResult;

namespace {

bool five_digits(std::string_view s) {
  return s.size() == 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// There is no overflow or digit check: callers pass strings that five_digits accepted, so the
// result is at most 99999.
std::uint32_t number(std::string_view digits) {
  std::uint32_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  return n;
}

// For a shard the error text is prefixed with the file name, since a split model fetches several
// files and the message should tell which one failed.
ModelResult<std::filesystem::path> fetch(const model::hub::ApiRepo& repo, const std::string& name, bool shard) {
  auto path = repo.get(name);
  if (!path) {
    std::string text = path.error().message();
    return std::unexpected(LlamaCppError::hf_download(shard ? std::format("{}: {}", name, text) : std::move(text)));
  }
  if (auto magic = verify_gguf_magic(*path); !magic) return std::unexpected(std::move(magic.error()));
  return std::move(*path);
}

}  // namespace

// Built from prefix and total only; index is ignored, so naming any shard yields the whole set.
// Prefix "m" with total 2 gives "m-00001-of-00002.gguf" and "m-00002-of-00002.gguf".
std::vector<std::string> SplitName::shards() const {
  std::vector<std::string> out;
  for (std::uint32_t i = 1; i <= total; ++i) out.push_back(std::format("{}-{:05}-of-{:05}.gguf", prefix, i, total));
  return out;
}

// Parsed from the right, so the prefix may itself contain dashes or "-of-". For
// "m-00002-of-00003.gguf" the stem has "-of-" at 7 and the dash at 1, giving prefix "m", index 2
// and total 3. An empty result means an ordinary single file, not an error.
std::optional<SplitName> parse_split_name(std::string_view name) {
  constexpr std::string_view ext = ".gguf";
  if (name.size() < ext.size() || !name.ends_with(ext)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::size_t of = stem.rfind("-of-");
  if (of == std::string_view::npos) return std::nullopt;
  const std::string_view total = stem.substr(of + 4);
  if (!five_digits(total)) return std::nullopt;
  const std::size_t dash = stem.substr(0, of).rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view index = stem.substr(dash + 1, of - dash - 1);
  if (!five_digits(index)) return std::nullopt;
  SplitName split{std::string(stem.substr(0, dash)), number(index), number(total)};
  // Also rules out a total of 0, so shards() on a parsed name is never empty; resolve_model_path
  // relies on that.
  if (split.index < 1 || split.index > split.total) return std::nullopt;
  return split;
}

ModelResult<void> verify_gguf_magic(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ModelError(model::IoError(std::error_code(errno, std::system_category()))));
  char magic[4];
  std::size_t got = 0;
  int failure = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // four bytes, end of file or a real error. The errno is saved because close may overwrite it.
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failure = errno;
      break;
    }
  }
  ::close(fd);
  if (failure) return std::unexpected(ModelError(model::IoError(std::error_code(failure, std::system_category()))));
  if (got < sizeof magic || std::string_view(magic, sizeof magic) != "GGUF")
    return std::unexpected(LlamaCppError::not_gguf(path));
  return {};
}

// A local path wins over hub fields when both are set; without one, both the model and its file
// name are required.
ModelResult<std::filesystem::path> resolve_model_path(const model::LlamaCppModelSource& source) {
  if (source.local_path) {
    const std::filesystem::path path(*source.local_path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(LlamaCppError::local_path_not_found(path));
    if (auto magic = verify_gguf_magic(path); !magic) return std::unexpected(std::move(magic.error()));
    return path;
  }
  if (!source.model || !source.model_file) return std::unexpected(LlamaCppError::missing_model_source());
  auto api = model::hub::get_api(source.cache_dir);
  if (!api) return std::unexpected(std::move(api.error()));
  const model::hub::ApiRepo repo = api->repo({*source.model, source.revision});
  if (auto split = parse_split_name(*source.model_file)) {
    // Shards are fetched in order and the first failure ends the loop. Only shard 1's path is
    // kept, even if the source named another shard.
    std::optional<std::filesystem::path> first;
    for (const std::string& shard : split->shards()) {
      auto path = fetch(repo, shard, true);
      if (!path) return std::unexpected(std::move(path.error()));
      if (!first) first = std::move(*path);
    }
    return std::move(*first);
  }
  return fetch(repo, *source.model_file, false);
}

ModelResult<void> check_n_ctx(std::uint32_t n_ctx, std::uint32_t n_ctx_train) {
  // Equal lengths pass: with a trained length of 4096, 4096 is accepted and 4097 refused.
  if (n_ctx_train != 0 && n_ctx > n_ctx_train)
    return std::unexpected(LlamaCppError::n_ctx_exceeds_trained(n_ctx, n_ctx_train));
  return {};
}

void ModelFree::operator()(llama_model* m) const noexcept { llama().model_free(m); }

ModelResult<LoadedModel> open_gguf_model(std::string_view tag, const model::LlamaCppModelSource& source) {
  if (!source.local_path && source.model && source.model_file)
    runtime::host::log::notice(std::format("[{}] loading {}/{} (rev {}) -> {}", tag, *source.model, *source.model_file,
                                  source.revision,
                                  model::hub::cache_file_path(source.cache_dir, *source.model, source.revision).string()));
  auto path = resolve_model_path(source);
  if (!path) return std::unexpected(std::move(path.error()));
  // Must precede the first llama() call below, because the backend's set-up is what fills the
  // function table.
  auto shared = backend();
  if (!shared) return std::unexpected(std::move(shared.error()));

  // The defaults map the file (the CPU device takes the mapping as it is), so that the weights stay
  // in the page cache, shared by every backend that opens the same file.
  const llama_model_params params = llama().model_default_params();

  // This name is only for the notice; the load uses the real path, whatever the fallback says.
  std::string name = path->filename().native();
  if (name.empty() || text::find_invalid_utf8(name)) name = "model.gguf";
  runtime::host::log::notice(std::format("[{}] mmap {}", tag, name));

  const std::string& native = path->native();
  // reason may point into reason_text, so the string has to live until the error is formatted.
  // Whenever loaded stays null, reason has been set.
  const char* reason = nullptr;
  std::string reason_text;
  // c_str() would end at the NUL and make llama.cpp open a different path.
  if (native.find('\0') != std::string::npos)
    reason = "path contains a NUL byte";
  else if (text::find_invalid_utf8(native))
    reason = "path is not valid UTF-8";
  // llama.cpp aborts on many damaged files: a file is loaded here only once the sandbox loaded it.
  if (!reason)
    if (auto probed = probe_gguf(*path, !source.local_path); !probed) return std::unexpected(std::move(probed.error()));
  llama_model* loaded = nullptr;
  if (!reason) {
    model::tensor::AllSignalsBlocked block;
    // Drops any line left by an earlier failure, so the text read after a null result belongs to
    // this load.
    clear_last_error_line();
    loaded = llama().model_load_from_file(native.c_str(), params);
    if (!loaded) reason_text = last_error_line();
    if (!loaded) reason = reason_text.empty() ? "null result from llama cpp" : reason_text.c_str();
  }
  if (!loaded) return std::unexpected(LlamaCppError::model_load(std::format("{}: {}", reason, LlamaCppError::quoted(*path))));
  return LoadedModel{std::move(*shared), std::unique_ptr<llama_model, ModelFree>(loaded)};
}

}  // namespace ovra::adapter::llamacpp
