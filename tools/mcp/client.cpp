/*
 * Sends JSON-RPC requests as single HTTP POSTs and turns failures into text for the caller.
 * Listing and calling tools share one path: exchange sets the headers, sends, sorts a failure into
 * connect, status or body, and returns the parsed document together with the keys it repeated. The
 * message readers then take the result out of that document. The HTTP client is built first and
 * passed in, so a caller can reuse it; only fetch_mcp_tools builds one for itself.
 */
#include "tools/mcp/client.hpp"

#include "common/json/text.hpp"
#include "runtime/egress/curl_url.hpp"
#include "runtime/egress/http_error.hpp"

#include <strings.h>

#include <format>

namespace ovra::tools::mcp {

namespace http = runtime::http;
namespace egress = runtime::egress;

namespace {

// The HTTP client's error with its causes, as one text.
std::string error_text(const http::Error& error) {
  std::string out = error.message();
  for (const http::Cause* link = error.cause().get(); link; link = link->source().get()) {
    // A cause whose text already ends the message adds nothing: "send failed: timed out" with the
    // cause "timed out" stays as it is. An empty cause is skipped too, since every string ends
    // with the empty one.
    if (out.ends_with(link->message())) continue;
    out += ": ";
    out += link->message();
  }
  return cut_server_text(std::move(out));
}

std::string connect_message(std::string_view url, std::string_view text) {
  return std::format("Failed to connect: \"{}\": {}", http::display_url(url), text);
}
std::string status_message(std::string_view url, std::string_view text) {
  return std::format("MCP server \"{}\" returned an error: {}", http::display_url(url), text);
}
std::string body_message(std::string_view url, std::string_view text) {
  return std::format("Invalid response from MCP server \"{}\": {}", http::display_url(url), text);
}

// The parsed value can't show that a member was repeated, so the repeated keys travel beside it
// until the reply is read.
struct Reply {
  json::Value value;
  std::vector<std::string> duplicates;
};

// POST `body` to `url` and read the reply as one JSON document.
std::expected<Reply, std::string> exchange(const egress::EgressBlockingClient& client, std::string_view url,
                                           std::string body, const HeaderPairs& headers, std::stop_token stop) {
  // A refusal at this point, before anything is sent, is reported with the same wording as a
  // failed connection.
  auto request = client.post(url);
  if (!request) return std::unexpected(connect_message(url, request.error().message()));
  request->body(std::move(body)).header("Content-Type", "application/json");
  bool accept = false;
  // Header names are case-insensitive, so a configured "ACCEPT" also counts and keeps the default
  // from being sent beside it.
  for (const auto& [name, value] : headers) accept = accept || strcasecmp(name.c_str(), "accept") == 0;
  if (!accept) request->header("Accept", std::string(DEFAULT_ACCEPT));
  // Configured headers may hold credentials: they go only to the stored URL's origin.
  for (const auto& [name, value] : headers) request->origin_bound_header(name, value);

  auto response = request->send(std::move(stop));
  if (!response) {
    const http::Error& e = response.error();
    // The head arrived and the body failed (too large, cut, too slow): the body's fault.
    if (e.kind() == http::Error::Kind::Body || e.kind() == http::Error::Kind::Decode)
      return std::unexpected(body_message(url, error_text(e)));
    return std::unexpected(connect_message(url, error_text(e)));
  }
  // Checked before parsing, so the body of a 404 or 500 is not read as JSON and its text does not
  // reach the message. Other statuses go on to the parser.
  if (response->status >= 400 && response->status <= 599)
    return std::unexpected(status_message(url, error_text(http::Error::status(response->url, response->status))));
  Reply out;
  auto value = json::parse(response->body, out.duplicates);
  if (!value) return std::unexpected(body_message(url, cut_server_text(value.error().message())));
  out.value = std::move(*value);
  return out;
}

}  // namespace

bool url_has_user_info(std::string_view url) {
  http::CurlUrl handle = http::make_curl_url();
  const std::string text = egress::url_text(url);
  if (handle && curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS})
      if (http::curl_url_part(handle.get(), part)) return true;
    return false;
  }
  // Not a URL the parser takes: an '@' in what would be its authority counts.
  const std::size_t authority = text.find("//");
  // Without "//" the search starts at the beginning. "user:pw@host/x" has its '@' at 7, before the
  // '/' at 12, and counts; "host/p@x" has it at 6, after the '/' at 4, and does not. With no
  // delimiter find_first_of gives npos, the largest value, so an '@' found anywhere counts.
  const std::size_t start = authority == std::string::npos ? 0 : authority + 2;
  const std::size_t at = text.find('@', start);
  return at != std::string::npos && at < text.find_first_of("/?#", start);
}

std::string shown_url(std::string_view url) { return http::display_url(url); }

std::expected<egress::EgressBlockingClient, std::string> build_client(const ClientLimits& limits) {
  auto client = egress::EgressBlockingClient::builder()
                    .connect_timeout(limits.connect_timeout)
                    .timeout(limits.timeout)
                    .max_body_size(http::DEFAULT_MAX_BODY_SIZE)
                    .build();
  if (!client) return std::unexpected("Failed to build HTTP client: " + error_text(client.error()));
  // The builder's error type is not a string, so its result can't be returned as it stands; the
  // client is moved out instead.
  return std::move(*client);
}

std::expected<std::vector<McpToolDescriptor>, std::string> list_tools(const egress::EgressBlockingClient& client,
                                                                      std::string_view url, const HeaderPairs& headers,
                                                                      std::stop_token stop) {
  auto reply = exchange(client, url, tools_list_request_body(), headers, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto tools = parse_tools_list_response(reply->value, &reply->duplicates);
  // Errors of the reply reader don't know the URL, so it is added here. The text from exchange
  // above already names it and passes unchanged.
  if (!tools) return std::unexpected(body_message(url, tools.error().message()));
  return std::move(*tools);
}

std::expected<std::vector<McpToolDescriptor>, std::string> fetch_mcp_tools(std::string_view url, const HeaderPairs& headers,
                                                                           std::stop_token stop) {
  // The client lasts for this call only, with the default limits. Code that makes several requests
  // can build one client and use list_tools.
  auto client = build_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return list_tools(*client, url, headers, std::move(stop));
}

std::expected<json::Value, std::string> execute_prepared_mcp_call(const egress::EgressBlockingClient& client,
                                                                  const PreparedMcpCall& call, std::stop_token stop) {
  auto reply = exchange(client, call.url, tools_call_request_body(call.tool_name, call.arguments), call.headers,
                        std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = parse_tools_call_response(reply->value, &reply->duplicates);
  // The reader's text is returned without the URL, unlike in list_tools; only failures inside
  // exchange name it.
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

}  // namespace ovra::tools::mcp
