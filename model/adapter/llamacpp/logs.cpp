// The llama.cpp log switch.
#include "model/adapter/llamacpp/logs.hpp"

#include <atomic>

namespace ovra::adapter::llamacpp {

namespace {
// Off until switched on; atomic, so setting and reading it from different threads is no data race.
std::atomic<bool> LOGS_ENABLED{false};
}

void set_llamacpp_logs_enabled(bool enabled) noexcept { LOGS_ENABLED.store(enabled); }
bool llamacpp_logs_enabled() noexcept { return LOGS_ENABLED.load(); }

}  // namespace ovra::adapter::llamacpp
