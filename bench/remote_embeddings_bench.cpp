// Texts per second of the OpenAI-style embeddings adapter against a loopback service with canned
// answers (384 floats per vector, no delay), next to a plain curl-multi loop that posts the same
// request bodies with the same number in flight and reads whole responses: the service's ceiling.
#include "bench/curl_multi_loop.hpp"
#include "model/adapter/openai/embeddings.hpp"
#include "runtime/egress/http.hpp"

#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ovra;
using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 384;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The answer for a request of `n` texts.
std::string canned_answer(int n) {
  std::string vector = "[";
  for (int i = 0; i < WIDTH; ++i) vector += std::format("{}{:.6f}", i ? "," : "", 0.001 * ((i * 37) % 997) - 0.5);
  vector += "]";
  std::string body = R"({"data":[)";
  for (int i = 0; i < n; ++i) body += std::format(R"({}{{"embedding":{},"index":{},"object":"embedding"}})", i ? "," : "", vector, i);
  body += R"(],"model":"bench","object":"list"})";
  return body;
}

double run_adapter(const model::TextEncoderAdapter& adapter, const std::vector<std::string_view>& texts) {
  auto t0 = Clock::now();
  auto out = adapter.encode_batch(texts);
  double s = seconds_since(t0);
  if (!out) std::fprintf(stderr, "adapter: %s\n", out.error().message().c_str());
  else if (out->size() != texts.size() || out->back().size() != WIDTH) std::fprintf(stderr, "adapter: wrong shape\n");
  return static_cast<double>(texts.size()) / s;
}

// Each call of the adapter opens its connections at once; the library listens with a backlog of 5,
// and a dropped SYN costs a second until it is sent again. Listening again on the same socket (found
// by its port) raises the backlog.
void widen_backlog(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting) ::listen(fd, 1024);
  }
}

// CPU time of the whole process (the service's threads included) so far, in seconds.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int batch = argc > 2 ? std::atoi(argv[2]) : 64;
  const int in_flight = argc > 3 ? std::atoi(argv[3]) : 16;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<std::string> answers(static_cast<std::size_t>(batch) + 1);
  for (int n = 1; n <= batch; ++n) answers[static_cast<std::size_t>(n)] = canned_answer(n);
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server.new_task_queue = [in_flight] { return new httplib::ThreadPool(static_cast<std::size_t>(in_flight) * 4); };
  // The texts of a request are counted by their quotes: the bench's texts hold none.
  server.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    std::size_t end = req.body.find(R"(,"model")");
    long quotes = std::count(req.body.begin(), req.body.begin() + static_cast<long>(end), '"') - 2;  // "input"
    int n = std::clamp(static_cast<int>(quotes / 2), 1, batch);
    res.set_content(answers[static_cast<std::size_t>(n)], "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  widen_backlog(port);
  std::thread thread([&] { server.listen_after_bind(); });
  server.wait_until_ready();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/embeddings";

  std::vector<std::string> texts;
  for (int i = 0; i < total; ++i) texts.push_back(std::format("text number {} of the benchmark", i));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto options = json::Value{{"url", url}, {"model", "bench"}, {"max_batch_size", batch}, {"max_concurrent_requests", in_flight}};
  auto adapter = model::EmbeddingsAdapter::create(model::Model{"bench", "embeddings", options}).value();
  // The peer's bodies are the adapter's own.
  std::vector<std::string> bodies;
  for (std::size_t at = 0; at < views.size(); at += static_cast<std::size_t>(batch)) {
    auto chunk = std::span(views).subspan(at, std::min<std::size_t>(batch, views.size() - at));
    bodies.push_back(model::EmbeddingsAdapter::build_request_body("bench", std::nullopt, chunk));
  }

  auto plain_holder = std::make_unique<bench::CurlMultiLoop>(url, std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer "});
  bench::CurlMultiLoop& plain = *plain_holder;
  auto run_plain = [&] { return total / plain.run(bodies, bodies.size(), static_cast<std::size_t>(in_flight)); };
  if (const char* only = std::getenv("OVRA_BENCH_ONLY")) {  // for profiling one side
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int round = 0; round < 100; ++round)
      std::printf("%.0f\n", std::string(only) == "plain" ? run_plain() : run_adapter(*adapter, views));
    std::fflush(stdout);
    std::_Exit(0);  // the service's threads may still hold connections
  }
  run_adapter(*adapter, views);  // warm-up: threads, connections
  run_plain();
  // Which side goes first alternates; each side's CPU time (the process's, the service's threads
  // included) per text shows the work it needs beside the rate it reached.
  std::vector<double> ours, peer, ours_cpu, peer_cpu;
  for (int round = 0; round < 5; ++round) {
    for (int side = 0; side < 2; ++side) {
      bool adapter_now = (side == 0) == (round % 2 == 0);
      double c0 = cpu_seconds();
      double rate = adapter_now ? run_adapter(*adapter, views) : run_plain();
      double cpu = (cpu_seconds() - c0) / total * 1e6;
      (adapter_now ? ours : peer).push_back(rate);
      (adapter_now ? ours_cpu : peer_cpu).push_back(cpu);
    }
  }
  plain_holder.reset();  // both sides' kept connections closed before the service stops
  runtime::http::close_idle_connections();
  server.stop();
  thread.join();

  double a = median(ours), p = median(peer);
  std::printf("texts: %d, batch: %d, in flight: %d, %d floats per vector\n", total, batch, in_flight, WIDTH);
  std::printf("ovra embeddings adapter: %.0f texts/s (CPU %.1f us per text)\n", a, median(ours_cpu));
  std::printf("curl-multi loop        : %.0f texts/s (CPU %.1f us per text)\n", p, median(peer_cpu));
  std::printf("ratio (adapter / curl-multi): %.2f\n", a / p);
  return 0;
}
