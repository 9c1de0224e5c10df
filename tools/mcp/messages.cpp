/*
 * Builds the request bodies and reads the replies of the JSON-RPC exchange, doing no input or
 * output of its own. Both reply parsers start in reply_result, which refuses repeated members,
 * reads the record and then picks error or result; the tools/list parser goes on to read each
 * entry of the tools array. Record reading throws json::Error, which is caught here and returned
 * as an McpClientError. The list of repeated keys must come from parsing the same reply, because
 * keys are matched by their place in it.
 */
#include "tools/mcp/messages.hpp"

#include "common/json/write.hpp"

#include <algorithm>
#include <set>

namespace ovra::tools::mcp {

namespace {

struct JsonRpcError {
  std::string message;
  static auto json_record() { return json::record("JsonRpcError", json::required("message", &JsonRpcError::message)); }
};

// Both members are optional so that the record can be read whichever is there; reply_result
// decides what their presence or absence means.
struct JsonRpcResponse {
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;
  static auto json_record() {
    return json::record("JsonRpcResponse", json::field("result", &JsonRpcResponse::result),
                        json::field("error", &JsonRpcResponse::error));
  }
};

McpClientError invalid(std::string detail) { return {McpClientError::Kind::InvalidResponse, std::move(detail)}; }

// Reads a record from an object only: the records also take a positional array form, which no
// JSON-RPC reply or tool descriptor has.
template <class T>
T read_object(const json::Value& value, json::Reader& reader, std::string_view expected) {
  if (!value.is_object()) throw json::Error::invalid_type(json::describe(value), expected);
  return json::Codec<T>::read(value, reader);
}

// The reply as a record: an error wins over a result, and a reply without either has no result.
std::expected<json::Value, McpClientError> reply_result(const json::Value& reply,
                                                        const std::vector<std::string>* duplicates) {
  JsonRpcResponse response;
  try {
    // A key listed without a dot is refused here, even if no record reads that member. Dotted keys
    // are left to the reader, which gets the same list and knows its position.
    if (duplicates)
      for (const std::string& key : *duplicates)
        if (key.find('.') == std::string::npos) throw json::Error::duplicate_field(key);
    json::Reader reader;
    reader.set_duplicates(duplicates);
    response = read_object<JsonRpcResponse>(reply, reader, "struct JsonRpcResponse");
    // read_object guards only the outermost value. The nested error is read by its codec, which
    // would also take an array such as ["text"], so its shape is checked again here.
    if (response.error && !reply.at("error").is_object())
      throw json::Error::invalid_type(json::describe(reply.at("error")), "struct JsonRpcError");
  } catch (const json::Error& e) {
    return std::unexpected(invalid(cut_server_text(e.message())));
  }
  if (response.error) return std::unexpected(McpClientError{McpClientError::Kind::ServerError, cut_server_text(response.error->message)});
  if (!response.result) return std::unexpected(invalid("missing 'result' field"));
  return std::move(*response.result);
}

}  // namespace

std::string McpClientError::message() const {
  if (kind == Kind::ServerError) return "MCP server returned an error: " + detail;
  return "MCP server response was not a valid tools/list result: " + detail;
}

std::string tools_list_request_body() { return R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})"; }

// The body is put together by hand to fix the member order, "arguments" before "name". The name is
// written as a JSON string, so quotes in it are escaped. Name "sum" with {"x":1} gives params
// {"arguments":{"x":1},"name":"sum"}; the last two braces close params and the request.
std::string tools_call_request_body(std::string_view name, const json::Value& arguments) {
  std::string out = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)";
  out += json::compact(arguments);
  out += R"(,"name":)";
  out += json::compact(json::Value(std::string(name)));
  out += "}}";
  return out;
}

std::expected<std::vector<McpToolDescriptor>, McpClientError> parse_tools_list_response(
    const json::Value& reply, const std::vector<std::string>* duplicates) {
  auto result = reply_result(reply, duplicates);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->is_object() || !result->contains("tools")) return std::unexpected(invalid("missing 'result.tools' field"));
  const json::Value& tools = result->at("tools");
  std::vector<McpToolDescriptor> out;
  try {
    json::Reader reader;
    reader.set_duplicates(duplicates);
    // These scopes, and in_tool in the loop, tell the reader where it stands, so a repeated key is
    // matched at its own place under result.tools. They must stay alive while entries are read,
    // hence the named variables.
    auto in_result = reader.at("result");
    auto in_tools = reader.at("tools");
    if (!tools.is_array()) throw json::Error::invalid_type(json::describe(tools), "a sequence");
    out.reserve(tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
      auto in_tool = reader.at(i);
      // One unreadable entry fails the whole list; no partial list is returned. An empty array is
      // a valid reply with no tools.
      out.push_back(read_object<McpToolDescriptor>(tools[i], reader, "struct McpToolDescriptor"));
    }
  } catch (const json::Error& e) {
    return std::unexpected(invalid(cut_server_text(e.message())));
  }
  return out;
}

std::expected<json::Value, McpClientError> parse_tools_call_response(const json::Value& reply,
                                                                     const std::vector<std::string>* duplicates) {
  return reply_result(reply, duplicates);
}

std::vector<McpToolDescriptor> apply_tool_filter(std::vector<McpToolDescriptor> tools,
                                                 const std::optional<std::vector<std::string>>& filter) {
  if (!filter) return tools;
  // A set makes repeated filter names harmless, and names the server doesn't advertise have no
  // effect: tools a, b, c with the filter c, a, x leave a, c.
  const std::set<std::string, std::less<>> keep(filter->begin(), filter->end());
  std::erase_if(tools, [&](const McpToolDescriptor& tool) { return !keep.contains(tool.name); });
  return tools;
}

std::expected<HeaderPairs, std::string> header_pairs_from_json(const std::optional<json::Value>& headers) {
  if (!headers) return HeaderPairs{};
  // A JSON null is a value and not an absent one, so it is refused here, while an empty object
  // gives no pairs.
  if (!headers->is_object()) return std::unexpected(std::string("MCP headers must be a JSON object of string values"));
  HeaderPairs out;
  out.reserve(headers->size());
  // The values' object keeps its members sorted by name, byte for byte.
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) return std::unexpected("MCP header '" + name + "' must be a string value");
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

std::string cut_server_text(std::string text) {
  if (text.size() <= MAX_QUOTED_SERVER_TEXT) return text;
  // The byte at end is the first one dropped. If it continues a UTF-8 character, end moves back to
  // that character's lead byte, so the whole character goes: one filling bytes 65535 to 65537 cuts
  // the text to 65535 bytes. The ellipsis comes on top, so the result can slightly exceed the
  // limit.
  std::size_t end = MAX_QUOTED_SERVER_TEXT;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "…";
  return text;
}

}  // namespace ovra::tools::mcp
