// MCP tool calls from the server: a call resolved through SPI into an owned request, and the batch
// of requests that run on the tools runtime while the server thread runs the SQL tools.
#pragma once

#include "error.hpp"
#include "tools/mcp/client.hpp"

#include "pg/spi.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::tools {

// A call ready for any thread, and whether its server's owner may not reach the server's own
// networks when no allow-list is set (the owner is not a superuser).
struct ResolvedMcpCall {
  mcp::PreparedMcpCall call;
  bool refuse_local = true;
};

// Server thread only. Contained: the reads of the cache and the registry run as the caller, the
// headers are read as the owner of ovra.mcp_registry; a failure of any of them is the call's error
// ("tool '{}' not found", a permission error as ToolError, the headers' InvalidParameters).
std::expected<ResolvedMcpCall, OVRAError> resolve_mcp_call(pg::Spi& spi, std::string_view name,
                                                           const json::Value& arguments);

// One call on the server thread (a client of its own; a cancel aborts the request and is raised).
std::expected<json::Value, OVRAError> call_mcp_tool(const ResolvedMcpCall& call);

// The requests of one batch, started at once on the tools runtime. Dropping the batch unfinished
// stops its requests; their results are dropped.
class McpCallBatch {
 public:
  McpCallBatch();
  ~McpCallBatch();
  McpCallBatch(const McpCallBatch&) = delete;
  McpCallBatch& operator=(const McpCallBatch&) = delete;

  // Starts the calls, each kept with its slot index. When the batch's client cannot be built, the
  // calls are not started and each gets ToolError "Failed to build HTTP client: {}".
  void start(std::vector<std::pair<std::size_t, ResolvedMcpCall>> calls);
  // Waits on the server thread for every started call, polling the cancel hook: a cancel stops the
  // requests and is raised. Each call's slot index and result (ToolError for a failure).
  std::vector<std::pair<std::size_t, std::expected<json::Value, OVRAError>>> join();
  bool empty() const noexcept { return !state_ && failed_.empty(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<std::pair<std::size_t, std::expected<json::Value, OVRAError>>> failed_;
};

}  // namespace ovra::tools
