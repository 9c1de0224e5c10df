// CompletionsAdapter against a recording loopback service: request bodies from the configuration's
// and the call's settings, extra_args, answers, statuses, the order and bound of a batch's requests,
// refusals before anything is sent, a cancel midway and the prompt-injected tool calling over it.
#include "model/adapter/openai/completions.hpp"
#include "common/json/text.hpp"
#include "common/text/unicode.hpp"
#include "model/assembler/model_assembler.hpp"
#include "runtime/egress/allowlist.hpp"
#include "model/remote/messages.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "model/tests/support/remote_embeddings.hpp"

#include <gtest/gtest.h>

#include <format>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace ovra;
using namespace ovra::model;
using ovra::testing::LoopbackServer, ovra::testing::views;
using Reply = LoopbackServer::Reply;

// The content goes through the JSON writer, so quotes and line breaks in it are escaped and a test
// can pass JSON text as the content.
Reply answer(const std::string& content) {
  return Reply::of(
      200, json::Value{{"choices", {{{"message", {{"content", content}, {"role", "assistant"}}}}}}}.dump(),
      {{"Content-Type", "application/json"}});
}

// Each request answered with its own user message, so that an answer names its prompt.
Reply echo_prompt(const LoopbackServer::Request& r) {
  // The user's prompt is the last message. A system prompt, if there is one, stands before it, so
  // back() finds the prompt in both cases.
  return answer(json::parse(r.body).value().at("messages").back().at("content").get<std::string>());
}

// The provider is a parameter because several provider names are run through the same tests and
// differ in their defaults.
std::unique_ptr<LanguageAdapter> language(const std::string& provider, const std::string& options) {
  auto adapter = ModelAssembler::get_language_adapter(Model{"m", provider, json::parse(options).value()});
  if (!adapter) throw std::runtime_error(adapter.error().message());
  return std::move(*adapter);
}

// Here the comma is added by the helper, so more is a bare list of members such as `"seed": 7`.
std::string options(const LoopbackServer& s, const std::string& more = "") {
  return std::format(R"({{"model": "chat", "url": "{}"{}}})", s.url("/v1/chat/completions"),
                     more.empty() ? "" : ", " + more);
}

// Empty text means that the call passes no settings at all, which is not the same as passing an
// empty object.
std::optional<InferenceConfig> settings(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return inference_config_from_text(text).value();
}

ModelResult<std::vector<std::string>> call(const LanguageAdapter& a, std::vector<std::string> prompts,
                                           const std::string& call_settings = "") {
  // The adapter gets a pointer into s and views into prompts, so both have to live until
  // perform_batch returns. Holding them as a local and a by-value parameter ensures that.
  auto s = settings(call_settings);
  return a.perform_batch(views(prompts), s ? &*s : nullptr);
}

// Each case combines the configuration's settings with those of the call and compares the exact
// bytes sent. Where both give a value, the call's wins.
TEST(CompletionsAdapter, RequestBodies) {
  struct Case {
    std::string provider, more, call;
    std::string members;  // beside "model", and beside "messages" with the user prompt unless given
  };
  // A configured limit of 256 is named max_completion_tokens by openai_completions and
  // openrouter_chat, and max_tokens by the other two. That naming belongs to the configured limit:
  // if only the call gives one, as with 50, openai_completions sends max_tokens. An empty system
  // prompt still makes a message, "thinking" never enters the body, and extra_args that are no
  // object are dropped.
  const Case cases[] = {
      {"completions", "", "", "{}"},
      {"completions", R"("max_tokens": {"size": 256})", "", R"({"max_tokens": 256})"},
      {"nim_completions", R"("max_tokens": {"size": 256})", "", R"({"max_tokens": 256})"},
      {"openai_completions", R"("max_tokens": {"size": 256})", "", R"({"max_completion_tokens": 256})"},
      {"openrouter_chat", R"("max_tokens": {"size": 256})", "", R"({"max_completion_tokens": 256})"},
      {"completions", "", R"({"max_tokens": 100, "max_tokens_format": "both"})",
       R"({"max_completion_tokens": 100, "max_tokens": 100})"},
      // The format is a setting of its own: the call's limit keeps the configuration's format.
      {"openai_completions", R"("max_tokens": {"size": 256})", R"({"max_tokens": 10})",
       R"({"max_completion_tokens": 10})"},
      {"openai_completions", "", R"({"max_tokens": 50})", R"({"max_tokens": 50})"},
      {"completions", R"("temperature": 0.7)", R"({"temperature": 0.2})", R"({"temperature": 0.2})"},
      {"completions", R"("temperature": 0.7)", "", R"({"temperature": 0.7})"},
      {"completions", R"("system_prompt": "Be brief")", "",
       R"({"messages": [{"content": "Be brief", "role": "system"}, {"content": "p", "role": "user"}]})"},
      {"completions", R"("system_prompt": "")", "",
       R"({"messages": [{"content": "", "role": "system"}, {"content": "p", "role": "user"}]})"},
      {"completions", R"("system_prompt": "Be brief")", R"({"system_prompt": "Be long"})",
       R"({"messages": [{"content": "Be long", "role": "system"}, {"content": "p", "role": "user"}]})"},
      {"completions", R"("top_p": 0.9, "seed": 7, "thinking": false)", "", R"({"seed": 7, "top_p": 0.9})"},
      {"completions", R"("extra_args": {"stop": ["\n"]})", "", R"({"stop": ["\n"]})"},
      {"completions", R"("extra_args": {"seed": 3})", "", R"({"seed": 3})"},
      {"completions", R"("extra_args": "ignored")", "", "{}"},
      // A call's object replaces the configuration's whole.
      {"completions", R"("extra_args": {"stop": ["x"], "n": 1})", R"({"extra_args": {"logprobs": true}})",
       R"({"logprobs": true})"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start(echo_prompt);
    // The key is appended behind the case's own members, with a comma only if there are some.
    auto adapter =
        language(c.provider, options(server, c.more + (c.more.empty() ? "" : ", ") + R"("api_key": "k")"));
    auto out = call(*adapter, {"p"}, c.call);
    ASSERT_TRUE(out) << c.provider << " " << c.more << ": " << out.error().message();
    // The service echoes the last message, so getting "p" back also shows that the user's prompt
    // comes after any system prompt.
    EXPECT_EQ(*out, std::vector<std::string>{"p"});
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
    json::Value want = json::parse(c.members).value();
    // Cases with a system prompt spell out the messages themselves. The others get the single user
    // message here, to keep the table short.
    if (!want.contains("messages"))
      want["messages"] = json::parse(R"([{"content": "p", "role": "user"}])").value();
    want["model"] = "chat";
    // Compact, keys in byte order.
    EXPECT_EQ(seen[0].body, want.dump()) << c.provider << " " << c.more << " " << c.call;
  }
}

// A key in extra_args may not replace one the adapter writes itself. It is an error, whichever of
// the two came from the configuration and whichever from the call.
TEST(CompletionsAdapter, ExtraArgsConflictSendsNothing) {
  struct Case {
    std::string more, call, keys;
  };
  // The clash is looked for after the settings are merged, so a seed from the call collides with
  // one in the configured extra_args. All clashing keys are named in sorted order, as "model,
  // seed" in the third case, and "stop" is left out because the adapter does not write it.
  const Case cases[] = {
      {R"("extra_args": {"model": "other"})", "", "model"},
      {R"("extra_args": {"seed": 1})", R"({"seed": 5})", "seed"},
      {R"("seed": 5, "extra_args": {"seed": 1, "model": "other", "stop": []})", "", "model, seed"},
      {R"("temperature": 0.1)", R"({"extra_args": {"temperature": 1, "messages": []}})",
       "messages, temperature"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start(echo_prompt);
    auto adapter = language("completions", options(server, c.more));
    auto out = call(*adapter, {"a", "b"}, c.call);
    ASSERT_FALSE(out) << c.more;
    EXPECT_EQ(out.error().kind(), ModelError::Kind::Any);
    EXPECT_EQ(out.error().message(),
              "extra_args contains keys that conflict with existing payload fields: " + c.keys);
    // Two prompts were given and neither was sent: one bad setting refuses the whole batch up
    // front.
    EXPECT_EQ(server.seen().size(), 0u);
  }
}

TEST(CompletionsAdapter, Answers) {
  struct Case {
    std::string body, more, call;
    std::string result;   // when it succeeds
    std::string context;  // else the first line of the message
  };
  // Used to show when the thinking part is cut from the answer. That happens only if the setting
  // is explicitly false, and the call's value overrides the configured one.
  const std::string think = "<think>plan it</think>Hello there";
  // Only the first choice counts, so "two" is ignored. The content has to be a string: null, a
  // number, a missing member and a wrong shape at any level above all end in the same message, so
  // the quoted response is what tells them apart.
  const Case cases[] = {
      {answer("hi").body, "", "", "hi", ""},
      {R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}],"usage":{}})", "", "",
       "one", ""},
      {answer(think).body, R"("thinking": false)", "", "Hello there", ""},
      {answer(think).body, "", R"({"thinking": false})", "Hello there", ""},
      {answer(think).body, "", "", think, ""},
      {answer(think).body, R"("thinking": false)", R"({"thinking": true})", think, ""},
      {R"({"choices":[{"message":{"content":null}}]})", "", "", "", "Missing content key"},
      {R"({"choices":[{"message":{"content":7}}]})", "", "", "", "Missing content key"},
      {R"({"choices":[{"message":{}}]})", "", "", "", "Missing content key"},
      {R"({"choices":[{"text":"legacy"}]})", "", "", "", "Missing content key"},
      {R"({"choices":[]})", "", "", "", "Missing content key"},
      {R"({"choices":{"message":{"content":"x"}}})", "", "", "", "Missing content key"},
      {R"({"error":"no"})", "", "", "", "Missing content key"},
      {R"(["choices"])", "", "", "", "Missing content key"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return Reply::of(200, c.body); });
    auto adapter = language("completions", options(server, c.more));
    auto out = call(*adapter, {"p"}, c.call);
    if (c.context.empty()) {
      ASSERT_TRUE(out) << c.body << ": " << out.error().message();
      EXPECT_EQ(*out, std::vector<std::string>{c.result}) << c.body;
      continue;
    }
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().message(),
              c.context + "\n Request: " + server.seen()[0].body + "\n Response: " + c.body);
  }
}

// A 200 that is not JSON: the reader's message, the request cut to 200 bytes, the response whole.
TEST(CompletionsAdapter, AnswerThatIsNotJson) {
  LoopbackServer server;
  // 313 bytes in all, which is longer than the cut applied to the request, so the test can tell
  // that the response is not cut at 200 as well.
  const std::string body = "<html>" + std::string(300, 'x') + "</html>";
  server.start([&](const LoopbackServer::Request&) { return Reply::of(200, body); });
  auto adapter = language("completions", options(server));
  auto out = call(*adapter, {std::string(300, 'p')});
  ASSERT_FALSE(out);
  const std::string m = out.error().message();
  EXPECT_EQ(out.error().kind(), ModelError::Kind::Any);
  auto request = m.find("\n Request: ");
  ASSERT_NE(request, std::string::npos) << m;
  // The expected words are taken from the parser itself, which keeps the test independent of how
  // it phrases its errors.
  EXPECT_EQ(m.substr(0, request), json::parse(body).error().message());
  // The prompt of 300 characters makes the request longer than 200 bytes, so the cut and its dots
  // become visible.
  EXPECT_EQ(m.substr(request),
            "\n Request: " + server.seen()[0].body.substr(0, 200) + "...\n Response: " + body);
}

// A 200 of 30 MB that is no JSON, an unclosed string whose whole text the reader's words quote, and
// a byte that is no UTF-8: both quoted, valid UTF-8 and of tens of kilobytes.
TEST(CompletionsAdapter, HugeAnswerThatIsNotJson) {
  LoopbackServer server;
  // The string never closes, so the parser has to run through all 31,457,280 letters before it
  // fails at the end.
  const std::string body = "\"" + std::string(30 << 20, 'a') + "\xff";
  server.start([&](const LoopbackServer::Request&) { return Reply::of(200, body); });
  auto out = call(*language("completions", options(server)), {"p"});
  ASSERT_FALSE(out);
  const std::string m = out.error().message();
  // Two quoted parts can each reach answer_length, the parser's words and the response. The 1000
  // covers the request and the labels.
  EXPECT_LT(m.size(), 2 * message::answer_length + 1000);
  // The invalid byte must not get into the message, whose readers may rely on its being valid
  // UTF-8.
  EXPECT_TRUE(text::is_valid_utf8(m));
  auto request = m.find("\n Request: ");
  ASSERT_NE(request, std::string::npos) << m.substr(0, 300);
  EXPECT_EQ(m.substr(0, request), message::quote(json::parse(body).error()));
  // One byte of the limit goes to the opening quote, which leaves answer_length - 1 letters before
  // the dots.
  EXPECT_TRUE(m.ends_with("\n Response: \"" + std::string(message::answer_length - 1, 'a') + "..."))
      << m.substr(m.size() - 100);
}

TEST(CompletionsAdapter, FailingStatuses) {
  struct Case {
    Reply reply;
    std::string message;  // the whole message, or its first line for an Any
  };
  // The status is judged before the body, so a 429 with a perfectly good answer is still a rate
  // limit. A 304 counts as a failure too. The byte \xff in the 404 is replaced by U+FFFD, which is
  // ef bf bd in UTF-8, so that the message stays valid.
  const Case cases[] = {
      {Reply::of(429, ""), "Rate limited by model service (retry after 5s)"},
      {Reply::of(429, R"({"choices":[{"message":{"content":"x"}}]})", {{"Retry-After", "3"}}),
       "Rate limited by model service (retry after 3s)"},
      {Reply::of(500, "boom"), "HTTP 500: boom"},
      {Reply::of(503, ""), "HTTP 503: "},
      {Reply::of(404, "no such model \xff"), "HTTP 404: no such model \xef\xbf\xbd"},
      {Reply::of(304, ""), "HTTP 304: "},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.start([&](const LoopbackServer::Request&) { return c.reply; });
    auto adapter = language("completions", options(server));
    auto out = call(*adapter, {"p"});
    ASSERT_FALSE(out);
    std::string m = out.error().message();
    // A rate limit message has no line break. find then returns npos and substr yields the whole
    // message, so the comparison is complete for it and covers the first line for the others.
    EXPECT_EQ(m.substr(0, m.find('\n')), c.message);
    if (c.reply.status == 429) {
      EXPECT_EQ(out.error().kind(), ModelError::Kind::RateLimited);
    } else {
      // The remaining lines name the URL and the request, which a rate limit leaves out.
      EXPECT_EQ(m.substr(m.find('\n')), "\n URL: " + server.url("/v1/chat/completions") + "\n Request: " +
                                            R"({"messages":[{"content":"p","role":"user"}],"model":"chat"})");
    }
  }
}

// One request at a time, so that the script's answers meet the prompts in order: the second's error
// wins, and the third was still sent.
TEST(CompletionsAdapter, EveryPromptRunsAndTheFirstFailureWins) {
  LoopbackServer server;
  server.script("/v1/chat/completions", {answer("ok"), Reply::of(500, "second"), Reply::of(502, "third")});
  server.start_scripted();
  // With more than one request in flight, the scripted answers could reach the prompts in a
  // different order and another failure might come first.
  auto adapter = language("completions", options(server, R"("max_concurrent_requests": 1)"));
  auto out = call(*adapter, {"a", "b", "c"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("HTTP 500: second\n")) << out.error().message();
  // The failure of "b" does not stop the batch: "c" is sent as well, although its result is thrown
  // away.
  EXPECT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(server.max_in_progress(), 1u);
}

// Ten prompts, three in flight, each answer let go newest first: never more than three at the
// service, and the texts in prompt order.
TEST(CompletionsAdapter, BoundedInFlightAndPromptOrder) {
  LoopbackServer server;
  // Answers are held back until the test lets them go, which makes the number of requests in
  // flight something the test controls.
  server.hold();
  server.start(echo_prompt);
  auto adapter = language("nim_completions", options(server, R"("max_concurrent_requests": 3)"));
  std::vector<std::string> prompts;
  for (char c = 'a'; c < 'a' + 10; ++c) prompts.emplace_back(1, c);
  // The call does not return before all ten answers have arrived, so it runs on another thread
  // while this one releases them.
  auto pending = std::async(std::launch::async, [&] { return call(*adapter, prompts); });
  for (std::size_t answered = 0; answered < 10; ++answered) {
    // Waiting for the full number before each release proves that a free slot is filled again.
    // Three are expected while at least three prompts are unanswered; after eight answers only two
    // are left, and after nine only one.
    ASSERT_TRUE(server.wait_held(std::min<std::size_t>(3, 10 - answered)));
    // Releasing the newest first makes the answers arrive out of order, so results stored in order
    // of arrival would fail the comparison with prompts.
    server.release_newest();
  }
  auto out = pending.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, prompts);
  // Exactly three means that the bound was both reached and kept.
  EXPECT_EQ(server.max_in_progress(), 3u);
}

TEST(CompletionsAdapter, RefusedBeforeAnythingIsSent) {
  LoopbackServer server;
  server.start(echo_prompt);
  const std::string tools =
      R"({"tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}]})";
  struct Case {
    std::string call, message;
  };
  // A tool_choice without any tools is refused in the same way. The message says 'completions'
  // under all four provider names, because they share one adapter.
  const Case cases[] = {
      {tools, "provider 'completions' does not support tools (only llamacpp_generate does today)"},
      {R"({"tool_choice": "auto"})",
       "provider 'completions' does not support tools (only llamacpp_generate does today)"},
      {R"({"response_format": {"type": "json_object"}})",
       "provider 'completions' does not support response_format (only llamacpp_generate does today)"},
  };
  for (const std::string provider :
       {"completions", "openai_completions", "nim_completions", "openrouter_chat"}) {
    auto adapter = language(provider, options(server));
    for (const auto& c : cases) {
      // The refusal comes from the settings alone: it happens for an empty batch as well as for
      // two prompts.
      for (std::size_t n : {0u, 2u}) {
        auto out = call(*adapter, std::vector<std::string>(n, "p"), c.call);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), c.message) << provider;
      }
    }
    // Without such settings an empty batch succeeds with an empty result, and the count at the end
    // shows that it sends nothing either.
    auto none = call(*adapter, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(server.seen().size(), 0u);
}

// No answer (nobody listening, a host outside the allow-list) or an answer whose body breaks off.
TEST(CompletionsAdapter, NoAnswerOrNoBody) {
  {
    auto adapter =
        language("completions", R"({"model": "m", "url": "http://127.0.0.1:1/v1/chat/completions"})");
    auto out = call(*adapter, {"p"});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(
        "HTTP request failed: error sending request for url (http://127.0.0.1:1/v1/chat/completions)\n"))
        << out.error().message();
  }
  {
    LoopbackServer server;
    Reply cut = answer("a long answer");
    // The status arrives and the body stops after 10 bytes, so the failure belongs to reading the
    // body and gets other words than a request that had no answer.
    cut.cut_after = 10;
    server.start([&](const LoopbackServer::Request&) { return cut; });
    auto out = call(*language("completions", options(server)), {"p"});
    ASSERT_FALSE(out);
    EXPECT_TRUE(
        out.error().message().starts_with("Failed to read body: request or response body error for url ("))
        << out.error().message();
  }
  LoopbackServer server;
  server.start(echo_prompt);
  // The allow-list is shared by the whole process. The destructor clears it even when an ASSERT
  // leaves the test early; otherwise later tests in the same run would be refused their own
  // servers.
  struct Restore {
    ~Restore() { runtime::egress::install_active(std::nullopt); }
  } restore;
  // The list names a different loopback address than the server's, so a running and reachable
  // server is refused by the list alone.
  runtime::egress::install_active(runtime::egress::AllowlistSource{"127.0.0.2", "ovra.egress_allowlist"});
  auto out = call(*language("completions", options(server)), {"a", "b"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ModelError::Kind::EgressError);
  // The server is up, so zero requests show that the check comes before anything is sent.
  EXPECT_EQ(server.seen().size(), 0u);
}

// A 40 MB answer comes back whole.
TEST(CompletionsAdapter, LargeAnswer) {
  LoopbackServer server;
  const std::string text(40'000'000, 'w');
  // Built once outside the handler, so the JSON for 40 MB is not written again on every request.
  const Reply big = answer(text);
  server.start([&](const LoopbackServer::Request&) { return big; });
  auto out = call(*language("completions", options(server)), {"p"});
  ASSERT_TRUE(out) << out.error().message().substr(0, 200);
  ASSERT_EQ(out->size(), 1u);
  // EXPECT_EQ would print both strings on a mismatch, which here means 80 MB of output. The bare
  // comparison keeps a failure readable.
  EXPECT_TRUE((*out)[0] == text);
}

TEST(CompletionsAdapter, CancelAbortsEveryTransfer) {
  // The hooks stand in for the host's cancel check. They are scoped, so the cancel flag set below
  // does not reach other tests.
  ovra::testing::ScopedHostHooks hooks;
  LoopbackServer server;
  // No answer is ever released here, so only the cancel can end the call.
  server.hold();
  server.start(echo_prompt);
  auto adapter = language("completions", options(server, R"("max_concurrent_requests": 2)"));
  auto pending = std::async(std::launch::async, [&] { return call(*adapter, {"a", "b", "c", "d"}); });
  // Both slots must be busy before the flag is set. An earlier cancel could stop the batch before
  // any transfer had begun, and there would be nothing to abort.
  ASSERT_TRUE(server.wait_held(2));
  hooks.cancel = true;
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_canceled()) << out.error().message();
  // The server sees both connections close, so the transfers are really broken off and not merely
  // left behind by a call that has returned.
  EXPECT_TRUE(server.wait_hung_up(2));
  // The prompts "c" and "d" were still waiting for a slot and are never sent after the cancel.
  EXPECT_EQ(server.seen().size(), 2u);
}

// The assembler wraps the adapter in prompt-injected tool calling: a tool-call text from the
// service comes back as tool calls, a plain text as the answer.
TEST(CompletionsAdapter, ToolsThroughPromptInjection) {
  LoopbackServer server;
  server.script(
      "/v1/chat/completions",
      {answer(R"({"tool_calls": [{"name": "get_time", "arguments": {"zone": "Oslo"}}]})"), answer("noon")});
  server.start_scripted();
  // One request at a time keeps the script in step with the prompts: the first answer goes to the
  // question about Oslo, the second to "Thanks".
  auto tooled = ModelAssembler::get_tooled_language_adapter(
      Model{"m", "completions", json::parse(options(server, R"("max_concurrent_requests": 1)")).value()});
  ASSERT_TRUE(tooled) << tooled.error().message();
  // The first prompt offers a tool and the second offers none, so one batch covers both ways
  // through the wrapper.
  std::vector<TooledPrompt> prompts{
      {"What time is it in Oslo?",
       {ToolDef{"function",
                {"get_time", "Current time in a zone", json::parse(R"({"type": "object"})").value()}}}},
      {"Thanks", {}},
  };
  auto out = (*tooled)->perform_batch(prompts, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  // The arguments come back as parsed JSON, not as the text the service wrote.
  EXPECT_EQ((*out)[0].tool_calls,
            (std::vector<ToolCall>{{"get_time", json::parse(R"({"zone": "Oslo"})").value()}}));
  EXPECT_EQ((*out)[1].response, "noon");
  EXPECT_TRUE((*out)[1].tool_calls.empty());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The tools appear inside the content of the message, behind the user's own words. That is why
  // this path works although the adapter refuses a "tools" setting.
  auto first = json::parse(seen[0].body).value().at("messages").at(0).at("content").get<std::string>();
  EXPECT_TRUE(
      first.starts_with("What time is it in Oslo?\n\nYou have access to the following tools:\n- get_time: "))
      << first;
}

}  // namespace
