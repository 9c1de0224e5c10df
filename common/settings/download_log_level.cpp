// Resolution of `ovra.download_log_level`.
#include "common/settings/download_log_level.hpp"

#include "common/text/unicode.hpp"

namespace ovra::model_log {

DownloadLogLevel resolve(std::optional<std::string_view> setting) {
  if (!setting || !text::is_valid_utf8(*setting)) return DownloadLogLevel::Notice;
  // UTF-8 is checked before this Unicode trim. " OFF " becomes "off" and matches below; "warning"
  // matches neither name and falls through to Notice.
  std::string level = text::ascii_lower(text::trim_unicode(*setting));
  if (level == "log") return DownloadLogLevel::Log;
  if (level == "off") return DownloadLogLevel::Off;
  return DownloadLogLevel::Notice;
}

}  // namespace ovra::model_log
