// The MCP client's HTTP exchanges: one self-contained POST per request over the blocking egress
// client, the reply read as one JSON document. No handshake, session or event stream.
#pragma once

#include "runtime/egress/client.hpp"
#include "tools/mcp/messages.hpp"

#include "ovra/cpp_only.hpp"

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::mcp {

// Whether the URL carries a user name or password (which every reader of the registry would see).
bool url_has_user_info(std::string_view url);

// The URL as messages show it: without user-info and query string.
std::string shown_url(std::string_view url);

// What every MCP client is built with.
struct ClientLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
};

// A blocking client over a snapshot of the egress allow-list taken now, or message A
// ("Failed to build HTTP client: {}").
std::expected<runtime::egress::EgressBlockingClient, std::string> build_client(const ClientLimits& limits = {});

// One tools/call, ready to leave the server thread: everything is owned.
struct PreparedMcpCall {
  std::string tool_name;
  std::string url;
  HeaderPairs headers;
  json::Value arguments;
};

// The Accept header every request sends unless the configured headers name one.
inline constexpr std::string_view DEFAULT_ACCEPT = "application/json, text/event-stream";

// One tools/list exchange with `client`: the advertised tools, or the text of message B, C or D.
// The URL shown in a message is the URL without user-info and query string. A stop of `stop` (or
// the host's cancel) aborts the transfer.
std::expected<std::vector<McpToolDescriptor>, std::string> list_tools(const runtime::egress::EgressBlockingClient& client,
                                                                      std::string_view url, const HeaderPairs& headers,
                                                                      std::stop_token stop = {});

// A client of its own (10 s to connect, 30 s per request), then one tools/list exchange.
std::expected<std::vector<McpToolDescriptor>, std::string> fetch_mcp_tools(std::string_view url, const HeaderPairs& headers,
                                                                           std::stop_token stop = {});

// One tools/call exchange: the reply's `result` unchanged, or the text of its failure. Uses no
// server function, so it runs on any thread.
std::expected<json::Value, std::string> execute_prepared_mcp_call(const runtime::egress::EgressBlockingClient& client,
                                                                  const PreparedMcpCall& call, std::stop_token stop = {});

}  // namespace ovra::tools::mcp
