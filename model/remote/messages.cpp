// Request and response error messages, truncation and Retry-After.
#include "model/remote/messages.hpp"

#include "common/json/write.hpp"
#include "common/text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <format>

namespace ovra::model::message {

std::string truncate(std::string_view text, std::size_t length) { return text::cut_utf8(text, length); }

std::string quote(std::string_view service_text) {
  // Repaired before it is cut, so that the cut falls between characters and the bound holds for
  // what is shown; the three bytes beyond the bound complete a character that the bound splits.
  return truncate(text::utf8_lossy(service_text.substr(0, answer_length + 3)), answer_length);
}

std::string quote(const json::Error& reader) {
  const std::string whole = reader.message();
  return quote(reader.text()) + whole.substr(std::min(reader.text().size(), whole.size()));
}

ModelError get_request_error(std::string_view context, std::string_view url, const json::Value& request,
                             std::string_view detail) {
  // Some services take their key in the query string: never show it.
  return ModelError(std::format("{}: {}\n URL: {}\n Request: {}", context, quote(detail),
                                runtime::http::display_url(url), truncate(json::compact(request))));
}

ModelError get_request_error(std::string_view context, std::string_view url, const json::Value& request,
                             const runtime::http::Error& detail) {
  return get_request_error(context, url, request, detail.message());
}

ModelError get_response_error(std::string_view context, const json::Value& request, const std::string& response) {
  return ModelError(std::format("{}\n Request: {}\n Response: {}", context, truncate(json::compact(request)),
                                quote(response)));
}

ModelError get_response_error(std::string_view context, const json::Value& request, const json::Value& response) {
  return get_response_error(context, request, json::compact(response));
}

std::chrono::seconds parse_retry_after_header(const runtime::http::Headers& headers) {
  const std::string* value = headers.get("retry-after");
  if (!value) return retry_after_default;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return retry_after_default;
  }
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return retry_after_default;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size()) return retry_after_default;
  return std::min(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1u << 30))),
                  retry_after_cap);
}

}  // namespace ovra::model::message
