#include "model/adapter/llamacpp/backend.hpp"

#include "model/adapter/llamacpp/llama_api.hpp"
#include "model/adapter/llamacpp/logs.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include "common/text/utf8.hpp"

#include <format>
#include <mutex>
#include <string>
#include <variant>

namespace ovra::adapter::llamacpp {

struct Backend {};

namespace {

// Nothing reaches the server log, but the loader's last error line is kept for its failure.
std::mutex error_mutex;
std::string error_line;
void discard(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || !text) return;
  std::string_view line(text);
  const auto at = line.find("error loading model: ");
  if (at == std::string_view::npos) return;
  line.remove_prefix(at);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  std::lock_guard lock(error_mutex);
  error_line.assign(line.substr(0, 400));
  for (char& c : error_line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
}

std::variant<std::shared_ptr<const Backend>, std::string> initialise() {
  // llama.cpp finds its CPU device among ggml's registered backends; the runtime loads them with
  // signals blocked and their log lines routed by the same switch.
  if (auto runtime = model::tensor::ensure_ggml_runtime(); !runtime)
    return std::format("llama.cpp backend initialisation failed: {}", runtime.error().message());
  model::tensor::AllSignalsBlocked block;
  if (std::string failure; !load_llama_api(failure))
    return std::format("llama.cpp backend initialisation failed: {}", failure);
  llama().backend_init();
  // Replaces ggml's callback too, so that nothing of either reaches the server log.
  if (!llamacpp_logs_enabled()) llama().log_set(discard, nullptr);
  return std::make_shared<const Backend>();
}

}  // namespace

void clear_last_error_line() {
  std::lock_guard lock(error_mutex);
  error_line.clear();
}

std::string last_error_line() {
  std::lock_guard lock(error_mutex);
  std::string line = error_line;
  if (text::find_invalid_utf8(line)) line = text::utf8_lossy(line);
  return line;
}

std::expected<std::shared_ptr<const Backend>, model::ModelError> backend() {
  static const std::variant<std::shared_ptr<const Backend>, std::string> BACKEND = initialise();
  if (const auto* failure = std::get_if<std::string>(&BACKEND)) return std::unexpected(model::ModelError::any(*failure));
  return std::get<0>(BACKEND);
}

}  // namespace ovra::adapter::llamacpp
