// The GGUF probe: the verdict file, its key, and the load in the sandbox process.
#include "model/adapter/llamacpp/probe.hpp"

#include "common/json/error.hpp"
#include "common/sandbox/sandbox.hpp"
#include "common/text/utf8.hpp"
#include "model/adapter/llamacpp/error.hpp"
#include "model/adapter/llamacpp/llama_api.hpp"
#include "model/adapter/llamacpp/model_source.hpp"
#include "runtime/host/hooks.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <format>
#include <fstream>
#include <memory>

namespace ovra::adapter::llamacpp {

using model::ModelError;
using model::ModelResult;

namespace {

constexpr std::string_view verdict_ok = "ok";

std::filesystem::path verdict_path(const std::filesystem::path& file) {
  return file.parent_path() / (file.filename().native() + ".ovra-probe");
}

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += std::format("{:02x}", digest[i]);
  return hex;
}

// The hub's own digest of the file, from its sidecar, when it gave one.
std::optional<std::string> hub_digest(const std::filesystem::path& path) {
  std::ifstream in(path.parent_path() / (path.filename().native() + ".ovra-meta"));
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::Value::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto sha = value.find("sha256");
  if (sha == value.end() || !sha->is_string()) return std::nullopt;
  const auto& s = sha->get_ref<const std::string&>();
  if (s.size() != 64 || s.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return s;
}

std::optional<std::string> verdict_key(const std::filesystem::path& path, bool hub_file) {
  if (hub_file) {
    if (auto digest = hub_digest(path)) return "sha256:" + *digest;
    if (auto digest = file_sha256(path)) return "sha256:" + *digest;
    return std::nullopt;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::format("path:{}\nsize:{}\nmtime:{}.{:09}", path.native(), st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

// The kept verdict for `key`: "ok" or the failure's text. Only a regular file of this user that no
// one else may write counts.
std::optional<std::string> read_verdict(const std::filesystem::path& file, const std::string& key) {
  const auto where = verdict_path(file);
  const int fd = ::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
      st.st_size < 65536) {
    text.resize(static_cast<std::size_t>(st.st_size));
    if (::read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
  }
  ::close(fd);
  auto value = json::Value::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto k = value.find("key");
  auto v = value.find("verdict");
  if (k == value.end() || v == value.end() || !k->is_string() || !v->is_string() || *k != key) return std::nullopt;
  return v->get<std::string>();
}

// Written to a temporary name and renamed, so that a reader sees a whole verdict or none. A
// directory this user cannot write keeps no verdict: the file is probed again next time.
void write_verdict(const std::filesystem::path& file, const std::string& key, const std::string& verdict) {
  const auto where = verdict_path(file);
  const auto temporary = where.native() + std::format(".{}.tmp", ::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  json::Value value = {{"key", key}, {"verdict", verdict}};
  const std::string text = value.dump();
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), where.c_str()) != 0) ::unlink(temporary.c_str());
}

// Of llama.cpp's log, the line that says why: the loader's "error loading model: ...", else a failed
// assertion, else an error, else the last line. Its closing "failed to load model" and a backtrace
// after an assertion say nothing of the file.
std::string telling_line(std::string_view log) {
  std::vector<std::string_view> lines;
  while (!log.empty()) {
    const auto cut = log.find('\n');
    std::string_view line = log.substr(0, cut);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (cut == std::string_view::npos) break;
    log.remove_prefix(cut + 1);
  }
  auto last_with = [&](std::string_view needle) -> std::optional<std::string_view> {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->find(needle) != std::string_view::npos) return *it;
    return std::nullopt;
  };
  std::string_view chosen;
  if (auto line = last_with("error loading model: ")) {
    chosen = line->substr(line->find("error loading model: "));
  } else if (auto assertion = last_with("GGML_ASSERT")) {
    chosen = assertion->substr(assertion->find("GGML_ASSERT"));
  } else if (auto error = last_with("error")) {
    chosen = *error;
  } else if (!lines.empty()) {
    chosen = lines.back();
  }
  std::string out(chosen.substr(0, 400));
  if (text::find_invalid_utf8(out)) out = text::utf8_lossy(out);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

// The address space the probe gets on top of the limit: the files it maps.
std::uint64_t mapped_size(const std::filesystem::path& path) {
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;
  if (auto split = parse_split_name(path.filename().native())) size *= split->total;
  return size;
}

}  // namespace

ModelResult<void> probe_gguf(const std::filesystem::path& path, bool hub_file) {
  auto key = verdict_key(path, hub_file);
  if (key) {
    if (auto verdict = read_verdict(path, *key)) {
      if (*verdict == verdict_ok) return {};
      return std::unexpected(LlamaCppError::model_load(std::format("{}: {}", *verdict, LlamaCppError::quoted(path))));
    }
  }
  sandbox::Request request;
  request.job = "gguf-probe";
  request.args = {path.native()};
  request.extra_address_space = mapped_size(path);
  // One BLAS and OpenMP thread: the probe computes nothing, and each thread reserves address space.
  request.environment = {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"};
  auto answer = sandbox::run(request, [] { return runtime::host::cancel::is_canceled(); });
  std::string verdict;
  if (!answer) {
    if (answer.error().kind == sandbox::Failure::Kind::Canceled)
      return std::unexpected(LlamaCppError::model_load("the probe was canceled"));
    verdict = answer.error().describe("probe");
    // A signal or an exit carries what llama.cpp said last before it ended (a failed assertion).
    if (answer.error().kind == sandbox::Failure::Kind::Signal || answer.error().kind == sandbox::Failure::Kind::Exit)
      if (auto line = telling_line(answer.error().log); !line.empty()) verdict += ": " + line;
    // A limit, a start failure or a kill may pass with another setting or a better moment: only what
    // the file itself does is kept.
    const auto kind = answer.error().kind;
    if (key && (kind == sandbox::Failure::Kind::Signal || kind == sandbox::Failure::Kind::Exit)) write_verdict(path, *key, verdict);
    return std::unexpected(LlamaCppError::model_load(std::format("{}: {}", verdict, LlamaCppError::quoted(path))));
  }
  for (const auto& frame : answer->frames)
    if (frame.tag == sandbox::tag_error) verdict = frame.bytes.empty() ? "the file could not be loaded" : frame.bytes;
  if (key) write_verdict(path, *key, verdict.empty() ? std::string(verdict_ok) : verdict);
  if (!verdict.empty())
    return std::unexpected(LlamaCppError::model_load(std::format("{}: {}", verdict, LlamaCppError::quoted(path))));
  return {};
}

namespace {

// llama.cpp's log lines, each as it comes, to the error output the caller keeps the end of.
void to_stderr(ggml_log_level, const char* text, void*) {
  if (text) std::fputs(text, stderr);
}

// What llama.cpp wrote, kept (its end) for the probe's verdict.
std::string* kept_log = nullptr;
void keep_log(ggml_log_level level, const char* text, void* data) {
  to_stderr(level, text, data);
  if (!text || !kept_log) return;
  kept_log->append(text);
  if (kept_log->size() > 64 * 1024) kept_log->erase(0, kept_log->size() - 32 * 1024);
}

}  // namespace

int probe_job(const std::vector<std::string>& args, std::string_view, const std::function<bool(std::string_view)>& write) {
  if (args.size() != 1) return 64;
  if (auto runtime = model::tensor::ensure_ggml_runtime(); !runtime)
    return write(sandbox::encode_frame(sandbox::tag_error, runtime.error().message())) ? 0 : 71;
  if (std::string failure; !load_llama_api(failure)) return write(sandbox::encode_frame(sandbox::tag_error, failure)) ? 0 : 71;
  std::string log;
  kept_log = &log;
  llama().log_set(keep_log, nullptr);
  llama().backend_init();
  llama_model* model = llama().model_load_from_file(args[0].c_str(), llama().model_default_params());
  if (!model) {
    std::string line = telling_line(log);
    if (line.empty()) line = "the file could not be loaded";
    return write(sandbox::encode_frame(sandbox::tag_error, line)) ? 0 : 71;
  }
  return 0;  // the process ends here: nothing needs freeing
}

}  // namespace ovra::adapter::llamacpp
