// The host hooks through which the model layer reaches the server: message output routed by
// `ovra.download_log_level`, the download retry ceiling and the interrupt flag.
#pragma once

#include <cstdint>
#include <string>

namespace ovra::hooks {

void notice_hook(const std::string& text);
void warning_hook(const std::string& text);
bool cancel_hook();
std::uint32_t resolve_max_attempts();

// Registers the four hooks with the model layer.
void register_host_hooks();

}  // namespace ovra::hooks
