// A recording fake of remote model services for the SQL and TAP runs:
//   ovra_fake_service SCENARIO.json LOG.jsonl
// Prints its port on the first line of standard output, appends one JSON line per request to LOG
// ({"method", "path", "target", "authorization", "headers", "body"}: the target with its query
// string, the headers by lower-case name), and stops when standard input closes.
// The scenario maps request paths to answers:
//   {"routes": {"/v1/embeddings": {"width": 4, "delay_ms": 0, "drop": 0},
//               "/denied/v1/embeddings": {"status": 401, "body": {"error": {"message": "..."}}}}}
// A route with "width" answers an OpenAI-style embeddings request with one vector of that width per
// input ("drop" fewer), each vector filled with its input's position plus one; with "words": true
// each vector is instead the input's hashed bag of words (lower-cased runs of letters and digits,
// each adding 1 at its FNV-1a hash modulo the width), scaled to unit length (a text without words
// gives zeros), so that texts sharing words rank close together. A route with "chat"
// answers an OpenAI-style chat request by a rule over its last message: "echo" gives the message,
// "unchanged" what follows its first ": " (the instruction dropped), "drop_word" that without its
// last word. A route with "text" answers that text as it is, "{n}" in it replaced by the number of
// requests the route has had (a listing that names a new page every time), "repeat" times over.
// Any other route answers "body" with "status". "delay_ms" holds the answer back; "headers" (an
// object of names and values) adds response headers, such as {"Retry-After": "1"}.
// A route with "sequence" (a list of routes) answers its n-th request as the n-th of them, and every
// later one as the last (a model scripted step by step; an empty list answers 500). A route with
// "status_for_input" ({"input": TEXT, "status": 500, "body": ...}) answers that status (and body)
// to a request whose body contains TEXT, and otherwise as it says.
// Unknown paths get 404. The file is read again for every request, so a test may change the
// answers between its calls (replace the file whole, by a rename).
#include "common/json/text.hpp"
#include "runtime/tests/support/loopback_server.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ovra::testing::LoopbackServer;
namespace json = ovra::json;

std::size_t inputs_of(const std::string& body) {
  auto request = json::parse(body);
  if (!request || !request->is_object() || !request->contains("input")) return 0;
  const json::Value& input = request->at("input");
  return input.is_array() ? input.size() : 1;
}

std::vector<std::string> inputs_text(const std::string& body) {
  std::vector<std::string> out;
  auto request = json::parse(body);
  if (!request || !request->is_object() || !request->contains("input")) return out;
  const json::Value& input = request->at("input");
  if (input.is_array()) {
    for (const auto& v : input) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  } else {
    out.push_back(input.is_string() ? input.get<std::string>() : std::string());
  }
  return out;
}

std::vector<double> bag_of_words(const std::string& text, std::size_t width) {
  std::vector<double> v(width, 0.0);
  if (width == 0) return v;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
    v[h % width] += 1.0;
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c))
      word.push_back(static_cast<char>(std::tolower(c)));
    else
      flush();
  }
  flush();
  double norm = 0;
  for (double x : v) norm += x * x;
  if (norm > 0)
    for (double& x : v) x /= std::sqrt(norm);
  return v;
}

std::string chat_answer(const std::string& rule, const std::string& body) {
  auto request = json::parse(body);
  if (!request || !request->contains("messages") || !request->at("messages").is_array() ||
      request->at("messages").empty())
    return "";
  std::string text = request->at("messages").back().value("content", "");
  if (rule == "echo") return text;
  const auto colon = text.find(": ");
  text = colon == std::string::npos ? text : text.substr(colon + 2);
  if (rule == "drop_word") {
    const auto space = text.find_last_of(' ');
    text = space == std::string::npos ? "" : text.substr(0, space);
  }
  return text;
}

LoopbackServer::Reply answer(const json::Value& route, const std::string& body, std::size_t seen) {
  // A usable sequence was resolved by route_for: one that is left is not a list of routes.
  if (route.contains("sequence")) return LoopbackServer::Reply::of(500, "\"sequence\" is not a list of routes");
  LoopbackServer::Reply reply;
  reply.delay = std::chrono::milliseconds(route.value("delay_ms", 0));
  reply.headers = {{"Content-Type", "application/json"}};
  if (route.contains("width")) {
    std::size_t count = inputs_of(body);
    std::size_t drop = route.value("drop", std::size_t{0});
    count = drop > count ? 0 : count - drop;
    const std::size_t width = route.at("width").get<std::size_t>();
    const bool words = route.value("words", false);
    const std::vector<std::string> texts = words ? inputs_text(body) : std::vector<std::string>{};
    json::Value data = json::Value::array();
    for (std::size_t i = 0; i < count; ++i)
      data.push_back({{"object", "embedding"}, {"index", i},
                      {"embedding", words ? bag_of_words(i < texts.size() ? texts[i] : "", width)
                                          : std::vector<double>(width, double(i + 1))}});
    reply.body = json::Value{{"object", "list"}, {"data", data}, {"model", "fake"}}.dump();
  } else if (route.contains("chat")) {
    json::Value message = {{"role", "assistant"}, {"content", chat_answer(route.at("chat").get<std::string>(), body)}};
    reply.body = json::Value{{"choices", json::Value::array({{{"index", 0}, {"message", message}}})}}.dump();
  } else if (route.contains("text")) {
    reply.status = route.value("status", 200);
    std::string text = route.at("text").get<std::string>();
    for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at))
      text.replace(at, 3, std::to_string(seen));
    reply.headers = {{"Content-Type", route.value("content_type", std::string("application/xml"))}};
    for (std::size_t i = 0, n = route.value("repeat", std::size_t{1}); i < n; ++i) reply.body += text;
  } else {
    reply.status = route.value("status", 200);
    reply.body = route.contains("body") ? route.at("body").dump() : std::string("{}");
  }
  if (route.contains("headers") && route.at("headers").is_object())
    for (const auto& [name, value] : route.at("headers").items())
      reply.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  return reply;
}

// The route that answers this request: a sequence's entry for the request's number, a failure for
// a marked input, or the route itself.
const json::Value& route_for(const json::Value& route, const std::string& body, std::size_t seen) {
  if (route.contains("sequence") && route.at("sequence").is_array() && !route.at("sequence").empty()) {
    const json::Value& steps = route.at("sequence");
    return route_for(steps.at(std::min(seen == 0 ? 0 : seen - 1, steps.size() - 1)), body, seen);
  }
  if (route.contains("status_for_input") && route.at("status_for_input").is_object()) {
    const json::Value& fail = route.at("status_for_input");
    const std::string marker = fail.value("input", std::string());
    if (!marker.empty() && body.find(marker) != std::string::npos) return fail;
  }
  return route;
}

std::optional<json::Value> read_routes(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto scenario = json::parse(text.str());
  if (!scenario || !scenario->is_object() || !scenario->contains("routes")) return std::nullopt;
  return scenario->at("routes");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " SCENARIO.json LOG.jsonl\n";
    return 2;
  }
  if (!read_routes(argv[1])) {
    std::cerr << "the scenario is not a JSON object with \"routes\"\n";
    return 2;
  }
  std::ofstream log(argv[2], std::ios::app);
  std::mutex log_mutex;
  std::map<std::string, std::size_t> seen;  // requests per path

  LoopbackServer server;
  server.start([&](const LoopbackServer::Request& r) {
    std::size_t count = 0;
    {
      std::lock_guard lock(log_mutex);
      json::Value headers = json::Value::object();
      for (const auto& [name, value] : r.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[lower] = value;
      }
      log << json::Value{{"method", r.method}, {"path", r.path}, {"target", r.target},
                         {"authorization", r.header("Authorization")}, {"headers", headers}, {"body", r.body}}
                 .dump()
          << std::endl;
      count = ++seen[r.path];
    }
    auto routes = read_routes(argv[1]);
    if (!routes) return LoopbackServer::Reply::of(500, "the scenario is not a JSON object with \"routes\"");
    if (!routes->contains(r.path)) return LoopbackServer::Reply::of(404, "no route for " + r.path);
    return answer(route_for(routes->at(r.path), r.body, count), r.body, count);
  });
  std::cout << server.url().substr(std::string("http://127.0.0.1:").size()) << std::endl;
  while (std::getchar() != EOF) {
  }
  std::_Exit(0);  // answers still held back are dropped with the process
}
