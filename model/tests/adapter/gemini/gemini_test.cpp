// GeminiAdapter against a recording loopback service: the request URL with its key, bodies from the
// call's settings alone, answers, statuses, and that no message ever shows the key.
#include "model/adapter/gemini/gemini.hpp"
#include "common/json/text.hpp"
#include "model/assembler/model_assembler.hpp"
#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "model/tests/support/remote_embeddings.hpp"

#include <gtest/gtest.h>

#include <format>
#include <string>
#include <vector>

namespace {

using namespace ovra;
using namespace ovra::model;
using ovra::testing::LoopbackServer, ovra::testing::views;
using Reply = LoopbackServer::Reply;

// A key that no message may show, nor any part of it.
constexpr std::string_view key = "Zq8-secret-KEY_4711";

// The smallest successful reply: one candidate whose content has a single text part. Other tests
// also take its body or shorten it.
Reply answer(const std::string& text) {
  return Reply::of(
      200,
      json::Value{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}}}}}}.dump(),
      {{"Content-Type", "application/json"}});
}

// Each request answered with its prompt.
Reply echo_prompt(const LoopbackServer::Request& r) {
  // The text comes from the first part of the first content, so a request of any other shape makes
  // the handler throw instead of echoing.
  return answer(
      json::parse(r.body).value().at("contents").at(0).at("parts").at(0).at("text").get<std::string>());
}

// `more` holds further JSON members without a leading comma, which is added here only when there
// are some. Key and URL are pasted in unescaped, so they must not contain quotes or backslashes.
// The adapter is made through the assembler by its provider name, and a refused configuration
// throws, so callers get a working adapter.
std::unique_ptr<LanguageAdapter> gemini(const std::string& url, const std::string& more = "") {
  auto options = std::format(R"({{"api_key": "{}", "model": "gem-1", "url": "{}"{}}})", key, url,
                             more.empty() ? "" : ", " + more);
  auto adapter = ModelAssembler::get_language_adapter(Model{"m", "gemini", json::parse(options).value()});
  if (!adapter) throw std::runtime_error(adapter.error().message());
  return std::move(*adapter);
}

ModelResult<std::vector<std::string>> call(const LanguageAdapter& a, std::vector<std::string> prompts,
                                           const std::string& call_settings = "") {
  // Empty settings text becomes a null pointer, not a default configuration, so the tests without
  // settings cover the call that passes none.
  std::optional<InferenceConfig> s;
  if (!call_settings.empty()) s = inference_config_from_text(call_settings).value();
  return a.perform_batch(views(prompts), s ? &*s : nullptr);
}

// A base URL ending in no slash, one or three must lead to the same target, with a single slash
// before the model name. The key consists of characters that need no escaping in a URL, so it can
// be compared as written.
TEST(GeminiAdapter, RequestUrl) {
  LoopbackServer server;
  server.start(echo_prompt);
  const std::string target = std::format("/v1beta/models/gem-1/:generateContent?key={}", key);
  for (const std::string slashes : {"", "/", "///"}) {
    auto out = call(*gemini(server.url("/v1beta/models") + slashes), {"p"});
    ASSERT_TRUE(out) << out.error().message();
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The key travels in the query, and must not be sent a second time as a bearer header.
    EXPECT_FALSE(r.headers.contains("Authorization"));
  }
}

TEST(GeminiAdapter, RequestBodies) {
  struct Case {
    std::string more, call;
    std::string body;  // beside "contents" with the prompt "p"
  };
  // The thinking budget comes from the configuration, the other generation fields from the call,
  // and both meet in one `generationConfig`; with neither, that object is left out. Values such as
  // 0 and -1 for the budget, or an empty system prompt, are sent and not taken for absent.
  const Case cases[] = {
      {"", "", "{}"},
      // Generation keys of the configuration are not the adapter's: ignored.
      {R"("temperature": 0.5, "system_prompt": "s")", "", "{}"},
      {R"("thinking_budget": -1)", "", R"({"generationConfig": {"thinkingConfig": {"thinkingBudget": -1}}})"},
      {R"("thinking_budget": 0)", "", R"({"generationConfig": {"thinkingConfig": {"thinkingBudget": 0}}})"},
      {"", R"({"max_tokens": 200, "max_tokens_format": "legacy"})",
       R"({"generationConfig": {"maxOutputTokens": 200}})"},
      {"", R"({"max_tokens": 200, "max_tokens_format": "both"})",
       R"({"generationConfig": {"maxOutputTokens": 200}})"},
      {"", R"({"max_tokens": 200})", R"({"generationConfig": {"maxOutputTokens": 200}})"},
      {R"("thinking_budget": 1024)", R"({"temperature": 0.2, "top_p": 0.9, "max_tokens": 8})",
       R"({"generationConfig": {"maxOutputTokens": 8, "temperature": 0.2, "thinkingConfig": {"thinkingBudget": 1024},
           "topP": 0.9}})"},
      {"", R"({"system_prompt": "Be brief"})", R"({"systemInstruction": {"parts": [{"text": "Be brief"}]}})"},
      {"", R"({"system_prompt": ""})", R"({"systemInstruction": {"parts": [{"text": ""}]}})"},
      {"", R"({"seed": 7, "extra_args": {"stop": ["x"]}, "thinking": false, "repeat_penalty": 1.1,
              "repeat_last_n": 3, "max_tokens_format": "default"})",
       "{}"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps its record to one request, so `seen[0]` belongs to the case
    // at hand.
    LoopbackServer server;
    server.start(echo_prompt);
    auto out = call(*gemini(server.url("/v1beta/models/"), c.more), {"p"}, c.call);
    ASSERT_TRUE(out) << c.more << " " << c.call << ": " << out.error().message();
    EXPECT_EQ(*out, std::vector<std::string>{"p"});
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    json::Value want = json::parse(c.body).value();
    want["contents"] = json::parse(R"([{"parts": [{"text": "p"}]}])").value();
    // Compares serialized text and not parsed values, so an extra field, another key order or a
    // differently printed number fails too.
    EXPECT_EQ(seen[0].body, want.dump()) << c.more << " " << c.call;
  }
}

TEST(GeminiAdapter, Answers) {
  struct Case {
    std::string body;
    std::string result;  // when it succeeds
    std::string error;   // else: "payload" for the parse-payload error, else the JSON reader's message
  };
  // Only the first part of the first candidate counts: of "a", "b" and "c" the result is "a".
  // Valid JSON without a text at that place, null included, is a payload error, while a body that
  // is not JSON, the empty one included, is a JSON error. Thinking tags stay in the text.
  const Case cases[] = {
      {answer("<think>kept</think>hi").body, "<think>kept</think>hi", ""},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}},{"content":{"parts":[{"text":"c"}]}}]})",
       "a", ""},
      {R"({"candidates":[]})", "", "payload"},
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]})", "", "payload"},
      {R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})", "", "payload"},
      {R"({"candidates":[{"content":{"parts":[]}}]})", "", "payload"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", "", "payload"},
      {R"({"promptFeedback":{"blockReason":"OTHER"}})", "", "payload"},
      {R"([])", "", "payload"},
      {"not json", "", "json"},
      {"", "", "json"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, c.body); });
    auto out = call(*gemini(server.url("/v1beta/models/")), {"p"});
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.body << ": " << out.error().message();
      EXPECT_EQ(*out, std::vector<std::string>{c.result});
    } else if (c.error == "payload") {
      // Must stop the test on success, since error() is read next. The expected message quotes the
      // request body as the server recorded it and the response unchanged.
      ASSERT_FALSE(out) << c.body;
      EXPECT_EQ(out.error().message(),
                "Failed to parse payload\n Request: " + server.seen()[0].body + "\n Response: " + c.body);
    } else {
      ASSERT_FALSE(out) << c.body;
      EXPECT_EQ(out.error().kind(), ModelError::Kind::JsonError);
      // Parses the same body here to get the expected message, so the test does not depend on the
      // reader's wording.
      EXPECT_EQ(out.error().message(), json::parse(c.body).error().message());
    }
  }
}

TEST(GeminiAdapter, StatusesAndOrder) {
  {
    LoopbackServer server;
    // Status 429 gets an error kind of its own, which lets callers tell a rate limit from other
    // failures.
    server.start([](const LoopbackServer::Request&) { return Reply::of(429, "quota"); });
    auto out = call(*gemini(server.url("/v1beta/models/")), {"p"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ModelError::Kind::RateLimited);
  }
  LoopbackServer server;
  // With one request at a time the prompts take the replies in order: "a" gets "one", "b" the 403,
  // "c" "three" and "d" the 500. The batch then reports the first failure, that of "b", though all
  // four requests were sent. The URL in the message ends before the query.
  server.script("/v1beta/models/gem-1/:generateContent", {answer("one"), Reply::of(403, "API key not valid"),
                                                          answer("three"), Reply::of(500, "four")});
  server.start_scripted();
  auto out =
      call(*gemini(server.url("/v1beta/models/"), R"("max_concurrent_requests": 1)"), {"a", "b", "c", "d"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "HTTP 403: API key not valid\n URL: " + server.url("/v1beta/models/gem-1/:generateContent") +
                "\n Request: " + R"({"contents":[{"parts":[{"text":"b"}]}]})");
  EXPECT_EQ(server.seen().size(), 4u);
}

TEST(GeminiAdapter, RefusedBeforeAnythingIsSent) {
  LoopbackServer server;
  server.start(echo_prompt);
  auto adapter = gemini(server.url("/v1beta/models/"));
  auto tools = call(*adapter, {"p"},
                    R"({"tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}]})");
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(),
            "provider 'gemini' does not support tools (only llamacpp_generate does today)");
  auto format = call(*adapter, {"p"}, R"({"response_format": {"type": "json_object"}})");
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().message(),
            "provider 'gemini' does not support response_format (only llamacpp_generate does today)");
  // An empty batch is a success with an empty result, and like the two refusals above it must not
  // reach the server, as the count of zero below confirms.
  auto none = call(*adapter, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server.seen().size(), 0u);
  // The missing key is noticed when the adapter is made, before there is any call.
  EXPECT_EQ(
      ModelAssembler::get_language_adapter(Model{"m", "gemini", json::parse("{}").value()}).error().message(),
      "missing field `api_key`");
}

// Wherever a request fails, its message shows the URL without the key.
TEST(GeminiAdapter, NoMessageShowsTheKey) {
  // Another loopback address, so that the redirect leaves the one host that the allowlist below
  // permits.
  LoopbackServer redirected("127.0.0.2");
  redirected.start(echo_prompt);
  LoopbackServer server;
  // The first path segment selects the way to fail; any other path, `/redirect` here, falls
  // through to the 307 at the end.
  server.start([&](const LoopbackServer::Request& r) {
    if (r.path.starts_with("/forbidden")) return Reply::of(403, "denied");
    if (r.path.starts_with("/broken")) return Reply::of(500, "broken");
    if (r.path.starts_with("/text")) return Reply::of(200, "not json");
    if (r.path.starts_with("/cut")) {
      Reply cut = answer("long enough to cut");
      // Ends the reply before its body is complete, so the failure comes while reading and not
      // from the status.
      cut.cut_after = 5;
      return cut;
    }
    // The target includes the query, so the redirect location itself carries the key and the error
    // about following it has to hide it as well.
    return Reply::of(307, "", {{"Location", redirected.url(r.target)}});
  });
  // The active allowlist is shared by the whole process. A destructor clears it even when an
  // assertion leaves the test early, so later tests do not inherit it.
  struct Restore {
    ~Restore() { runtime::egress::install_active(std::nullopt); }
  } restore;
  runtime::egress::install_active(runtime::egress::AllowlistSource{"127.0.0.1", "ovra.egress_allowlist"});
  // What the adapter appends to each base URL, without the query; messages that name a URL are
  // expected to end there.
  const std::string path = "/gem-1/:generateContent";
  struct Case {
    std::string url, first_line;
  };
  // The cases fail at successive stages: connecting, the URL scheme, parsing the URL, the status,
  // the body's JSON, reading the body and following a redirect. The unclosed bracket leaves no
  // parsed URL, so its message names none.
  const Case cases[] = {
      {"http://127.0.0.1:1/v1beta/models/",
       "HTTP request failed: error sending request for url (http://127.0.0.1:1/v1beta/models" + path + ")"},
      {"file:///v1beta/models/", "invalid url: builder error for url (file:///v1beta/models" + path + ")"},
      {"http://[::1/v1beta/models/", "invalid url: builder error"},
      {server.url("/forbidden/"), "HTTP 403: denied"},
      {server.url("/broken"), "HTTP 500: broken"},
      {server.url("/text"), json::parse("not json").error().message()},
      {server.url("/cut"), "request or response body error for url (" + server.url("/cut") + path + ")"},
      {server.url("/redirect"),
       "HTTP request failed: error following redirect for url (" + server.url("/redirect") + path + ")"},
  };
  for (const auto& c : cases) {
    auto out = call(*gemini(c.url), {"p"});
    ASSERT_FALSE(out) << c.url;
    std::string m = out.error().message();
    // Status errors go on with the URL and the request on further lines, so only the first line is
    // compared.
    EXPECT_EQ(m.substr(0, m.find('\n')), c.first_line);
    // Both searches cover the whole message, later lines included. The second looks for the
    // beginning of the key alone, so a message that showed only part of it would fail too.
    EXPECT_EQ(m.find("key="), std::string::npos) << m;
    EXPECT_EQ(m.find("Zq8"), std::string::npos) << m;
  }
  // The redirect was refused before any request went out, so the key never reached the second
  // host.
  EXPECT_EQ(redirected.seen().size(), 0u);
}

}  // namespace
