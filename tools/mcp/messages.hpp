// The JSON-RPC messages of the MCP client: the tools/list and tools/call request bodies, the
// reading of their replies, the filter of advertised tools and the configured header pairs.
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::tools::mcp {

// One tool as a server describes it; other members (titles, annotations, output schemas) are not kept.
struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> inputSchema;

  bool operator==(const McpToolDescriptor&) const = default;

  static auto json_record() {
    return json::record("McpToolDescriptor", json::required("name", &McpToolDescriptor::name),
                        json::field("description", &McpToolDescriptor::description),
                        json::field("inputSchema", &McpToolDescriptor::inputSchema));
  }
};

// The failure of reading a reply.
struct McpClientError {
  enum class Kind { ServerError, InvalidResponse };
  Kind kind;
  std::string detail;  // the server's error message, or what made the reply unreadable

  // "MCP server returned an error: {}" or "MCP server response was not a valid tools/list result: {}".
  std::string message() const;
};

// Request bodies: compact, members in ascending byte order of their names, id 1.
std::string tools_list_request_body();
std::string tools_call_request_body(std::string_view name, const json::Value& arguments);

// `duplicates` are the keys the reply's text held more than once (json::parse lists them); a reply
// that repeats a member is not read.
std::expected<std::vector<McpToolDescriptor>, McpClientError> parse_tools_list_response(
    const json::Value& reply, const std::vector<std::string>* duplicates = nullptr);
// The reply's `result`, whole.
std::expected<json::Value, McpClientError> parse_tools_call_response(const json::Value& reply,
                                                                     const std::vector<std::string>* duplicates = nullptr);

// No filter keeps every descriptor; a list keeps those whose name it holds byte for byte, in the
// server's order (an empty list keeps none).
std::vector<McpToolDescriptor> apply_tool_filter(std::vector<McpToolDescriptor> tools,
                                                 const std::optional<std::vector<std::string>>& filter);

// Header name and value, in ascending byte order of the names.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a `headers` value (none for SQL NULL), or the text of the InvalidParameters error:
// "MCP headers must be a JSON object of string values" or "MCP header '{}' must be a string value".
std::expected<HeaderPairs, std::string> header_pairs_from_json(const std::optional<json::Value>& headers);

// The longest server text quoted in a message; longer text is cut at a character boundary.
inline constexpr std::size_t MAX_QUOTED_SERVER_TEXT = 64 * 1024;
std::string cut_server_text(std::string text);

}  // namespace ovra::tools::mcp
