// What the remote adapters share about one request: the reading of a sent request's outcome, of a
// failing status (the one wording of every adapter's) and of a JSON body, each in the words of
// get_request_error, and the reading of a ranking's index and score.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/error.hpp"
#include "model/capability/adapters.hpp"
#include "runtime/egress/http.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace ovra::model::remote {

// The request as the messages show it.
struct Sent {
  std::string_view url;
  const json::Value& body;
};

// The response, or "HTTP request failed" when none came. A body that broke off is reported under
// `unreadable`, the context of a body that cannot be read as the adapter expects it.
ModelResult<runtime::http::Response> received(std::expected<runtime::http::Response, runtime::http::Error> outcome, const Sent& sent,
                                     std::string_view unreadable);

// How a status outside 2xx is named: "HTTP 404", or "HTTP 404 Not Found".
enum class StatusWords { Code, CodeAndReason };

// None for a 2xx response. Otherwise 429 as RateLimited when `rate_limited`, and any other status
// (429 included when not) as "HTTP {…}" with the response text.
std::optional<ModelError> status_error(const runtime::http::Response& response, const Sent& sent, StatusWords words,
                                       bool rate_limited);

// The body as JSON, else get_request_error under `context` with the client's decode error and the
// reader's message.
ModelResult<json::Value> json_body(const runtime::http::Response& response, const Sent& sent,
                                   std::string_view context);
// That error, for a body that some other reading refused.
ModelError unreadable_body(const Sent& sent, std::string_view context, const json::Error& reader);

// The member `key` of an object; null when `value` is no object or has no such member.
const json::Value* member(const json::Value& value, std::string_view key);

// An integer in the signed 64-bit range, kept as its low 32 bits; none for anything else (a
// fraction, an exponent form, a string, nothing).
std::optional<std::int32_t> ranking_index(const json::Value* value);
// Any JSON number as a double.
std::optional<double> ranking_score(const json::Value* value);

}  // namespace ovra::model::remote
