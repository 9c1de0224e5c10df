// How remote adapters word a failed request or an unusable response, the cut that keeps those
// messages short, and the reading of a service's Retry-After header.
#pragma once
#include "ovra/cpp_only.hpp"

#include "runtime/egress/http.hpp"
#include "common/json/error.hpp"
#include "model/error/model_error.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace ovra::model::message {

inline constexpr std::size_t truncate_length = 200;
// What a service answered, in a message: whole up to this length, cut beyond it. A service's error
// page of tens of megabytes would otherwise become one error, and one line of the server's log.
inline constexpr std::size_t answer_length = 64 * 1024;
inline constexpr std::chrono::seconds retry_after_default{5};
inline constexpr std::chrono::seconds retry_after_cap{30};

// What a service sent (a body, a value of it, or the JSON reader's words about it, which may carry a
// whole string of it) as every message quotes it: valid UTF-8, a byte that is not shown as U+FFFD,
// and cut at a character boundary after at most answer_length bytes, followed by "..." when cut.
std::string quote(std::string_view service_text);
// The JSON reader's words about a service's answer: its text quoted, its position kept.
std::string quote(const json::Error& reader);

// "{context}: {detail}\n URL: {url}\n Request: {request, compact and cut}" as `Any`; the URL is shown
// without query string and user-info, the detail quoted.
ModelError get_request_error(std::string_view context, std::string_view url, const json::Value& request,
                             std::string_view detail);
ModelError get_request_error(std::string_view context, std::string_view url, const json::Value& request,
                             const runtime::http::Error& detail);

// "{context}\n Request: {request, compact and cut}\n Response: {response}" as `Any`; the response is
// quoted.
ModelError get_response_error(std::string_view context, const json::Value& request, const json::Value& response);
ModelError get_response_error(std::string_view context, const json::Value& request, const std::string& response);

// At most `length` bytes, cut at a UTF-8 character boundary and followed by "..." when cut.
std::string truncate(std::string_view text, std::size_t length = truncate_length);

// The wait a Retry-After header asks for, in whole seconds ("+" allowed), capped at 30 s; 5 s when
// the header is missing or not such a number (an HTTP date included).
std::chrono::seconds parse_retry_after_header(const runtime::http::Headers& headers);

}  // namespace ovra::model::message
