// Texts per second of the OpenAI-style embeddings adapter against a loopback service with canned
// answers (384 floats per vector, no delay), next to a plain curl-multi loop that posts the same
// request bodies with the same number in flight and reads whole responses: the service's ceiling.
#include "model/adapter/openai/embeddings.hpp"

#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <limits>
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

std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The peer: `in_flight` easy handles kept busy with the request bodies, each response read whole.
double run_plain(CURLM* multi, const std::string& url, const std::vector<std::string>& bodies, int texts, int in_flight) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer ");
  struct Slot {
    CURL* easy;
    std::string response;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(std::min<int>(in_flight, static_cast<int>(bodies.size()))));
  std::size_t next = 0, finished = 0;
  int good = 0;
  auto start = [&](Slot& s) {
    s.response.clear();
    curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, bodies[next].c_str());
    curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
    ++next;
    curl_multi_add_handle(multi, s.easy);
  };
  auto t0 = Clock::now();
  for (auto& s : slots) {
    s.easy = curl_easy_init();
    curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s.response);
    curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
    start(s);
  }
  while (finished < bodies.size()) {
    int running = 0, left = 0;
    curl_multi_perform(multi, &running);
    bool any = false;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      any = true;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      good += m->data.result == CURLE_OK && status == 200;
      ++finished;
      Slot* s = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &s);
      curl_multi_remove_handle(multi, m->easy_handle);
      if (next < bodies.size()) start(*s);
    }
    if (!any) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  double s = seconds_since(t0);
  for (auto& slot : slots) curl_easy_cleanup(slot.easy);
  curl_slist_free_all(headers);
  if (good != static_cast<int>(bodies.size())) std::fprintf(stderr, "plain: %zu requests failed\n", bodies.size() - good);
  return texts / s;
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
    bodies.push_back(model::EmbeddingsAdapter::build_request_body("bench", std::nullopt, chunk).dump());
  }

  CURLM* multi = curl_multi_init();
  run_adapter(*adapter, views);  // warm-up: threads, connections
  run_plain(multi, url, bodies, total, in_flight);
  std::vector<double> ours, peer;
  for (int round = 0; round < 5; ++round) {
    ours.push_back(run_adapter(*adapter, views));
    peer.push_back(run_plain(multi, url, bodies, total, in_flight));
  }
  curl_multi_cleanup(multi);
  server.stop();
  thread.join();

  double a = median(ours), p = median(peer);
  std::printf("texts: %d, batch: %d, in flight: %d, %d floats per vector\n", total, batch, in_flight, WIDTH);
  std::printf("ovra embeddings adapter: %.0f texts/s\n", a);
  std::printf("curl-multi loop        : %.0f texts/s\n", p);
  std::printf("ratio (adapter / curl-multi): %.2f\n", a / p);
  return 0;
}
