// Whether llama.cpp's own log output reaches the server log; read once, when the llama.cpp backend
// is first initialised in the process.
#pragma once
#include "ovra/cpp_only.hpp"

namespace ovra::adapter::llamacpp {

void set_llamacpp_logs_enabled(bool enabled) noexcept;
bool llamacpp_logs_enabled() noexcept;

}  // namespace ovra::adapter::llamacpp
