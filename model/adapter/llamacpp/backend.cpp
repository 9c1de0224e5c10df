#include "model/adapter/llamacpp/backend.hpp"

#include "model/adapter/llamacpp/llama_api.hpp"
#include "model/adapter/llamacpp/logs.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include <format>
#include <string>
#include <variant>

namespace ovra::adapter::llamacpp {

struct Backend {};

namespace {

void discard(ggml_log_level, const char*, void*) {}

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

std::expected<std::shared_ptr<const Backend>, model::ModelError> backend() {
  static const std::variant<std::shared_ptr<const Backend>, std::string> BACKEND = initialise();
  if (const auto* failure = std::get_if<std::string>(&BACKEND)) return std::unexpected(model::ModelError::any(*failure));
  return std::get<0>(BACKEND);
}

}  // namespace ovra::adapter::llamacpp
