// What `ovra.download_log_level` makes of the model layer's routine notices and warnings.
#pragma once
#include "ovra/cpp_only.hpp"

#include <optional>
#include <string_view>

namespace ovra::model_log {

enum class DownloadLogLevel { Notice, Log, Off };

// Unset, ill-formed UTF-8 and every value but 'log' and 'off' (trimmed, ASCII case ignored) give
// Notice.
DownloadLogLevel resolve(std::optional<std::string_view> setting);

}  // namespace ovra::model_log
