// The MCP client's messages and its exchanges with a loopback server.
#include "tools/mcp/client.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/loopback_server.hpp"

#include "common/json/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ovra::tools::mcp;
using ovra::json::Value;
using ovra::testing::LoopbackServer;
using Reply = LoopbackServer::Reply;

// Tests the MCP client in two layers. The message tests feed JSON straight to the functions that
// build requests, read replies, filter tools and read header settings, with no network. The
// exchange tests script replies on a loopback server, call the client, then compare its result or
// error text with what the server recorded. A server is scripted before the request that needs the
// reply, and its record is read after the call returns. This helper dereferences the parse result
// unchecked, so it takes valid JSON only.
Value parse(std::string_view text) { return *ovra::json::parse(text); }

// The bodies are compared as text, so key order counts: arguments given as message, a are written
// as a, message. The id is 1 in every body, and null arguments are written as null, not left out.
TEST(McpMessages, RequestBodiesByteForByte) {
  EXPECT_EQ(tools_list_request_body(), R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  struct Case {
    std::string name;
    Value arguments;
    std::string body;
  } cases[] = {
      {"echo", parse(R"({"message":"hi","a":1})"),
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":1,"message":"hi"},"name":"echo"}})"},
      {"q\"uote", parse(R"("text")"), R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":"text","name":"q\"uote"}})"},
      {"n", Value(), R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"n"}})"},
      {"a", parse("[1,[2]]"), R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":[1,[2]],"name":"a"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(tools_call_request_body(c.name, c.arguments), c.body) << c.name;
}

// Each reply text, and the listing or the failure it gives.
TEST(McpMessages, ToolsListReplies) {
  // A reply's id is not compared with the request's, so 7 is accepted. A non-null error wins over
  // a result beside it, while a null error counts as none. A null result is reported as missing,
  // and a result that is an array is reported as lacking result.tools. Unknown tool members such
  // as title are ignored.
  struct Case {
    std::string reply;
    std::string outcome;  // the names joined by ",", or the error's message
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})", ""},
      {R"({"result":{"tools":[{"name":"a","title":"T","annotations":{}},{"name":"b","description":null,"inputSchema":null}]}})", "a,b"},
      {R"({"error":{"message":"boom","code":-1},"result":{"tools":[]}})", "MCP server returned an error: boom"},
      {R"({"error":null,"result":{"tools":[{"name":"x"}]}})", "x"},
      {R"({"result":null})", "MCP server response was not a valid tools/list result: missing 'result' field"},
      {R"({"result":{}})", "MCP server response was not a valid tools/list result: missing 'result.tools' field"},
      {R"({"result":[1]})", "MCP server response was not a valid tools/list result: missing 'result.tools' field"},
      {R"({"result":{"tools":null}})", "MCP server response was not a valid tools/list result: invalid type: null, expected a sequence"},
      {R"({"result":{"tools":[{"description":"d"}]}})", "MCP server response was not a valid tools/list result: missing field `name`"},
      {R"({"result":{"tools":[["a"]]}})", "MCP server response was not a valid tools/list result: invalid type: sequence, expected struct McpToolDescriptor"},
      {R"("text")", "MCP server response was not a valid tools/list result: invalid type: string \"text\", expected struct JsonRpcResponse"},
      {R"({"error":{"code":1}})", "MCP server response was not a valid tools/list result: missing field `message`"},
      {R"({"error":"x"})", "MCP server response was not a valid tools/list result: invalid type: string \"x\", expected struct JsonRpcError"},
      {R"({"result":{"tools":[]},"result":{"tools":[]}})", "MCP server response was not a valid tools/list result: duplicate field `result`"},
      {R"({"result":{"tools":[{"name":"a","name":"b"}]}})", "MCP server response was not a valid tools/list result: duplicate field `name`"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> duplicates;
    // Repeated keys are gathered in a list beside the parsed value and handed to the reader with
    // it. The last two cases depend on this: the reader reports a key repeated at the top level or
    // inside a tool as a duplicate field.
    auto value = ovra::json::parse(c.reply, duplicates);
    ASSERT_TRUE(value) << c.reply;
    auto tools = parse_tools_list_response(*value, &duplicates);
    std::string outcome;
    if (tools) {
      for (const auto& t : *tools) outcome += (outcome.empty() ? "" : ",") + t.name;
    } else {
      outcome = tools.error().message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.reply;
  }
  // This call leaves out the list of duplicates, which is optional. It checks the contents of the
  // tools, where the table above compares just their names.
  auto kept = parse_tools_list_response(parse(R"({"result":{"tools":[{"name":"a","description":"d","inputSchema":{"type":"object"}},{"name":"b"}]}})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0], (McpToolDescriptor{"a", "d", parse(R"({"type":"object"})")}));
  // Members the server left out stay empty optionals; they do not become empty strings or schemas.
  EXPECT_EQ((*kept)[1], (McpToolDescriptor{"b", std::nullopt, std::nullopt}));
}

TEST(McpMessages, ToolsCallReplyIsItsResultWhole) {
  // A result with isError true is still a successful parse: the flag is handed on inside the
  // result, and only a top-level error makes the call fail.
  auto result = parse_tools_call_response(parse(R"({"id":3,"result":{"content":[{"type":"text","text":"x"}],"isError":true}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, parse(R"({"content":[{"type":"text","text":"x"}],"isError":true})"));
  // The message names tools/list for a tools/call reply too, because both report a missing result
  // with the same text.
  EXPECT_EQ(parse_tools_call_response(parse(R"({"result":null})")).error().message(),
            "MCP server response was not a valid tools/list result: missing 'result' field");
  // Only null counts as missing, so a result of 0 is returned as it is.
  EXPECT_EQ(parse_tools_call_response(parse(R"({"result":0})")).value(), Value(0));
  // A server's text is cut in messages.
  const std::string huge(200'000, 'e');
  auto error = parse_tools_call_response(Value{{"error", {{"message", huge}}}});
  // The 64 leaves room for the words around the quoted text; "MCP server returned an error: "
  // takes 30 characters of it.
  EXPECT_LT(error.error().message().size(), MAX_QUOTED_SERVER_TEXT + 64);
}

TEST(McpMessages, Filter) {
  std::vector<McpToolDescriptor> tools{{"a", {}, {}}, {"b", {}, {}}, {"c", {}, {}}};
  auto names = [](const std::vector<McpToolDescriptor>& kept) {
    std::string out;
    for (const auto& t : kept) out += t.name;
    return out;
  };
  // A wanted name that no tool has, here "x", is ignored without an error.
  EXPECT_EQ(names(apply_tool_filter(tools, std::vector<std::string>{"b", "x"})), "b");
  // An empty list keeps nothing, whereas no list at all keeps everything. Callers must not turn
  // one into the other.
  EXPECT_EQ(names(apply_tool_filter(tools, std::vector<std::string>{})), "");
  EXPECT_EQ(names(apply_tool_filter(tools, std::nullopt)), "abc");
  // The result follows the order of the tools, not of the filter, so c, a gives "ac". Names are
  // matched with case, so "A" selects nothing.
  EXPECT_EQ(names(apply_tool_filter(tools, std::vector<std::string>{"c", "A", "a"})), "ac");
}

// Pairs come out in ascending order of name, so X-A precedes X-B although the JSON gives them the
// other way round. The same order decides which fault is reported: with two numeric values, X-A is
// named. Absent headers give an empty list, but a JSON null is an error.
TEST(McpMessages, HeaderPairs) {
  struct Case {
    std::optional<Value> headers;
    std::string outcome;
  } cases[] = {
      {std::nullopt, ""},
      {parse(R"({"X-B":"2","X-A":"1"})"), "X-A=1;X-B=2;"},
      {parse("{}"), ""},
      {parse(R"({"X-B":2,"X-A":1})"), "MCP header 'X-A' must be a string value"},
      {Value(), "MCP headers must be a JSON object of string values"},
      {parse("[]"), "MCP headers must be a JSON object of string values"},
      {parse(R"("a")"), "MCP headers must be a JSON object of string values"},
      {parse("1"), "MCP headers must be a JSON object of string values"},
  };
  for (const Case& c : cases) {
    auto pairs = header_pairs_from_json(c.headers);
    std::string outcome;
    if (pairs) {
      for (const auto& [n, v] : *pairs) outcome += n + "=" + v + ";";
    } else {
      outcome = pairs.error();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// --- exchanges ------------------------------------------------------------------------------------

const std::string LISTING = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","description":"Echoes"}]}})";

TEST(McpClient, SendsTheBodyAndTheHeaders) {
  LoopbackServer server;
  server.script("/mcp", {Reply::of(200, LISTING, {{"Content-Type", "application/json"}})});
  server.start_scripted();
  // fetch_mcp_tools needs no client from the caller; the calls further down share one made by
  // build_client.
  auto tools = fetch_mcp_tools(server.url("/mcp"), {{"X-A", "1"}, {"X-B", "2"}});
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].description, "Echoes");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, tools_list_request_body());
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept"), DEFAULT_ACCEPT);
  EXPECT_EQ(seen[0].header("X-A"), "1");
  EXPECT_EQ(seen[0].header("X-B"), "2");
  // The record gives "" for a header that was not sent, so this shows that the client sends no
  // session or protocol version header.
  for (const char* h : {"Mcp-Session-Id", "Mcp-Protocol-Version"}) EXPECT_EQ(seen[0].header(h), "") << h;

  // A configured Accept replaces ours.
  auto client = build_client();
  ASSERT_TRUE(client);
  // The script holds one reply, and this second request relies on the server giving it again.
  ASSERT_TRUE(list_tools(*client, server.url("/mcp"), {{"Accept", "application/json"}}));
  seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The count shows that the default Accept was replaced, not sent beside the configured one.
  EXPECT_EQ(seen[1].headers.count("Accept"), 1u);
  EXPECT_EQ(seen[1].header("Accept"), "application/json");

  // The call carries the tool name, the URL, the headers and the arguments, so that executing it
  // needs nothing more than a client.
  PreparedMcpCall call{"echo", server.url("/mcp"), {}, parse(R"({"message":"hi"})")};
  server.script("/mcp", {Reply::of(200, R"({"result":{"content":[]}})")});
  auto result = execute_prepared_mcp_call(*client, call);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, parse(R"({"content":[]})"));
  EXPECT_EQ(server.seen().back().body, tools_call_request_body("echo", call.arguments));
}

// Each reply of the server, and the message the client makes of it.
TEST(McpClient, RepliesAndTheirMessages) {
  LoopbackServer server;
  server.start_scripted();
  const std::string url = server.url("/mcp");
  const std::string shown = "\"" + url + "\"";
  // The brackets balance, so this is well-formed JSON nested 100,000 levels deep. The client has
  // to answer with an error message instead of exhausting the stack.
  std::string deep(100'000, '[');
  deep += std::string(100'000, ']');
  struct Case {
    Reply reply;
    std::string message_start;
  } cases[] = {
      {Reply::of(401, "no"), "MCP server " + shown + " returned an error: HTTP status client error (401 Unauthorized)"},
      {Reply::of(503, "no"), "MCP server " + shown + " returned an error: HTTP status server error (503 Service Unavailable)"},
      {Reply::of(200, "<html>hi</html>", {{"Content-Type", "text/html"}}), "Invalid response from MCP server " + shown + ": "},
      {Reply::of(200, "event: message\ndata: {\"result\":{\"tools\":[]}}\n\n", {{"Content-Type", "text/event-stream"}}),
       "Invalid response from MCP server " + shown + ": "},
      {Reply::of(200, deep), "Invalid response from MCP server " + shown + ": "},
      {Reply::of(200, R"({"error":{"message":"nope"}})"),
       "Invalid response from MCP server " + shown + ": MCP server returned an error: nope"},
      {Reply::of(200, R"({"result":{"tools":null}})"),
       "Invalid response from MCP server " + shown + ": MCP server response was not a valid tools/list result: invalid type: null"},
  };
  for (Case& c : cases) {
    server.script("/mcp", {c.reply});
    // The query is added to the request only. The expected messages close the quote right after
    // the path, so a message that showed the query would fail both this prefix and the search for
    // "secret".
    auto tools = fetch_mcp_tools(url + "?token=secret", {});
    ASSERT_FALSE(tools) << c.message_start;
    EXPECT_TRUE(tools.error().starts_with(c.message_start)) << tools.error();
    EXPECT_EQ(tools.error().find("secret"), std::string::npos) << tools.error();
  }
}

TEST(McpClient, ABodyOverTheLimitIsTheBodysFault) {
  LoopbackServer server;
  // The body is 1024 bytes over the default limit. The failure has to be reported as an invalid
  // response, not as a failure to connect, since the server was reached and answered.
  server.script("/mcp", {Reply::of(200, std::string(ovra::runtime::http::DEFAULT_MAX_BODY_SIZE + 1024, ' '))});
  server.start_scripted();
  auto tools = fetch_mcp_tools(server.url("/mcp"), {});
  ASSERT_FALSE(tools);
  EXPECT_TRUE(tools.error().starts_with("Invalid response from MCP server")) << tools.error();
}

TEST(McpClient, ADeniedHostOpensNoConnection) {
  LoopbackServer server;
  server.script("/mcp", {Reply::of(200, LISTING)});
  server.start_scripted();
  // The allowlist is state shared by the whole process, which the client consults without being
  // handed it. It names one other host, so the loopback address is refused.
  ovra::runtime::egress::install_active(ovra::runtime::egress::AllowlistSource{"mcp.example", "ovra.egress_allowlist"});
  auto tools = fetch_mcp_tools(server.url("/mcp"), {{"X-Api-Key", "k"}});
  // Removed before the first assertion: a failing ASSERT leaves the test at once and would keep
  // the allowlist in force for the tests that follow.
  ovra::runtime::egress::install_active(std::nullopt);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(), "Failed to connect: \"" + server.url("/mcp") +
                               "\": egress to host \"127.0.0.1\" is not permitted by ovra.egress_allowlist");
  // An empty record shows that the refusal came before any request was sent, so the configured key
  // never left the client.
  EXPECT_TRUE(server.seen().empty());
  // A URL that cannot be parsed is reported under the same "Failed to connect" prefix as a refused
  // host.
  auto bad = fetch_mcp_tools("not a url", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to connect: \"not a url\": invalid url: ")) << bad.error();
}

TEST(McpClient, AServerSlowerThanTheLimitIsAConnectFailure) {
  LoopbackServer server;
  Reply slow = Reply::of(200, LISTING);
  // The delay of 3000 ms exceeds both client limits of 1000 ms even when they are added together,
  // so the reply cannot arrive in time.
  slow.delay = std::chrono::milliseconds(3000);
  server.script("/mcp", {slow});
  server.start_scripted();
  auto client = build_client({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
  ASSERT_TRUE(client);
  auto tools = list_tools(*client, server.url("/mcp"), {});
  ASSERT_FALSE(tools);
  // Running out of time is reported as a failure to connect, even though the server is listening
  // and merely slow to reply.
  EXPECT_TRUE(tools.error().starts_with("Failed to connect: \"" + server.url("/mcp") + "\": ")) << tools.error();
}

TEST(McpClient, ConfiguredHeadersStayWithTheirOrigin) {
  // A second loopback address makes the redirect target a different host. This server is set up
  // first because its URL goes into the other one's Location header.
  LoopbackServer other("127.0.0.2");
  other.script("/mcp", {Reply::of(200, LISTING)});
  other.start_scripted();
  LoopbackServer server;
  server.script("/same", {Reply::of(307, "", {{"Location", "/mcp"}})});
  server.script("/other", {Reply::of(307, "", {{"Location", other.url("/mcp")}})});
  server.script("/mcp", {Reply::of(200, LISTING)});
  server.start_scripted();
  const HeaderPairs headers{{"Authorization", "Bearer t"}, {"X-Api-Key", "secret-key"}};
  ASSERT_TRUE(fetch_mcp_tools(server.url("/same"), headers));
  ASSERT_TRUE(fetch_mcp_tools(server.url("/other"), headers));
  auto same = server.seen();
  // The three requests are /same, the /mcp it redirects to, and /other. The last redirect ends at
  // the other server, so it adds no fourth entry here.
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[1].path, "/mcp");
  EXPECT_EQ(same[1].header("X-Api-Key"), "secret-key");
  EXPECT_EQ(same[1].body, tools_list_request_body());  // 307 keeps the method and body
  auto moved = other.seen();
  ASSERT_EQ(moved.size(), 1u);
  // Every configured header is dropped on the way to another origin, not just the well-known
  // Authorization; the body still arrives whole.
  EXPECT_EQ(moved[0].header("X-Api-Key"), "");
  EXPECT_EQ(moved[0].header("Authorization"), "");
  EXPECT_EQ(moved[0].body, tools_list_request_body());
}

TEST(McpClient, AStopAbortsTheExchange) {
  LoopbackServer server;
  Reply slow = Reply::of(200, LISTING);
  slow.delay = std::chrono::milliseconds(5000);
  server.script("/mcp", {slow});
  server.start_scripted();
  std::stop_source stop;
  // The stop comes about 200 ms into a reply delayed by 5000 ms, while the client is waiting for
  // it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto tools = fetch_mcp_tools(server.url("/mcp"), {}, stop.get_token());
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(tools);
  EXPECT_NE(tools.error().find("operation canceled"), std::string::npos) << tools.error();
}

}  // namespace
