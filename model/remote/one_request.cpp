// Outcomes, statuses and JSON bodies of single remote requests; ranking fields.
#include "model/remote/one_request.hpp"

#include "common/json/text.hpp"
#include "model/remote/messages.hpp"

#include <format>
#include <limits>

namespace ovra::model::remote {

// Sorts what came back for one remote request into a usable value or a ModelError, worded from the
// request's URL and body wherever get_request_error builds it. The readings follow the order of a
// reply: the transport outcome first, then the status, then the JSON document, then single members
// of it. Nothing is kept between calls. A Sent only refers to the caller's URL and body, so both
// must outlive the call.
ModelResult<runtime::http::Response> received(std::expected<runtime::http::Response, runtime::http::Error> outcome, const Sent& sent,
                                     std::string_view unreadable) {
  if (outcome) return std::move(*outcome);
  const runtime::http::Error& e = outcome.error();
  // Tested before the kind of failure, so that a cancel keeps its own error and a caller can still
  // recognise it through is_canceled().
  if (e.is_canceled()) return std::unexpected(ModelError(std::move(outcome.error())));
  const bool body_broke = e.kind() == runtime::http::Error::Kind::Body || e.kind() == runtime::http::Error::Kind::Decode;
  return std::unexpected(
      message::get_request_error(body_broke ? unreadable : "HTTP request failed", sent.url, sent.body, e));
}

std::optional<ModelError> status_error(const runtime::http::Response& response, const Sent& sent, StatusWords words,
                                       bool rate_limited) {
  if (response.status >= 200 && response.status < 300) return std::nullopt;
  // Leaves before any wording: the error carries the parsed Retry-After header, not the response
  // text.
  if (response.status == 429 && rate_limited)
    return ModelError::rate_limited(message::parse_retry_after_header(response.headers));
  std::string context = std::format("HTTP {:03}", response.status);
  if (words == StatusWords::CodeAndReason) {
    std::string_view reason = runtime::http::reason_phrase(response.status);
    context += " ";
    context += reason.empty() ? "<unknown status code>" : reason;
  }
  return message::get_request_error(context, sent.url, sent.body, response.body);
}

ModelError unreadable_body(const Sent& sent, std::string_view context, const json::Error& reader) {
  // Made only for its message; nothing is thrown or sent with it.
  runtime::http::Error decode(runtime::http::Error::Kind::Decode, sent.url);
  return message::get_request_error(context, sent.url, sent.body,
                                    std::format("{}: {}", decode.message(), reader.message()));
}

ModelResult<json::Value> json_body(const runtime::http::Response& response, const Sent& sent,
                                   std::string_view context) {
  auto value = json::parse(response.body);
  if (value) return std::move(*value);
  return std::unexpected(unreadable_body(sent, context, value.error()));
}

const json::Value* member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // Points into `value`, so it holds only while that document lives unchanged.
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::int32_t> ranking_index(const json::Value* value) {
  if (!value) return std::nullopt;
  std::uint64_t bits;
  if (value->is_number_unsigned()) {
    bits = value->get<std::uint64_t>();
    // 9223372036854775807 still passes; one more is refused.
    if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  } else if (value->is_number_integer()) {
    bits = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // The upper half is dropped, not checked: 4294967297 gives 1, 4294967295 gives -1, and -1 stays
  // -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

std::optional<double> ranking_score(const json::Value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace ovra::model::remote
