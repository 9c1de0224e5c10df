// Requests per second of the async egress client against a loopback server, next to a plain
// curl-multi loop doing the same load (same server, same requests, same number in flight).
#include "model/egress/client.hpp"
#include "model/threading/io_runtimes.hpp"

#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ovra;
using Clock = std::chrono::steady_clock;

constexpr const char* BODY = R"({"input":["the quick brown fox"],"model":"bench"})";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The egress client: one client, `in_flight` requests at a time, waited for on the model runtime.
double run_client(const egress::EgressClient& client, const std::string& url, int total, int in_flight) {
  auto t0 = Clock::now();
  int ok = threading::GLOBAL_MODEL_RUNTIME().get()->block_on([&](std::stop_token stop) {
    std::vector<http::PendingResponse> pending;
    int next = 0, good = 0;
    while (next < total || !pending.empty()) {
      while (next < total && static_cast<int>(pending.size()) < in_flight) {
        pending.push_back(client.post(url).value().header("Content-Type", "application/json").body(BODY).send());
        ++next;
      }
      std::size_t i = http::wait_any(pending, stop);
      auto r = pending[i].wait(stop);
      good += r && r->status == 200;
      std::swap(pending[i], pending.back());
      pending.pop_back();
    }
    return good;
  });
  double s = seconds_since(t0);
  if (ok != total) std::fprintf(stderr, "client: %d of %d requests failed\n", total - ok, total);
  return total / s;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The peer: a plain curl-multi loop that keeps `in_flight` easy handles busy and reuses them.
double run_plain(CURLM* multi, const std::string& url, int total, int in_flight) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::vector<CURL*> easies;
  auto t0 = Clock::now();
  int started = 0, finished = 0, good = 0;
  auto start = [&](CURL* e) {
    curl_multi_add_handle(multi, e);
    ++started;
  };
  for (int i = 0; i < in_flight && i < total; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, BODY);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    easies.push_back(e);
    start(e);
  }
  while (finished < total) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    bool any = false;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      any = true;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      good += m->data.result == CURLE_OK && status == 200;
      ++finished;
      CURL* e = m->easy_handle;
      curl_multi_remove_handle(multi, e);
      if (started < total) start(e);
    }
    if (!any) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  double s = seconds_since(t0);
  for (CURL* e : easies) curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  if (good != total) std::fprintf(stderr, "plain: %d of %d requests failed\n", total - good, total);
  return total / s;
}

// What the server serves when nothing else limits it: two plain loops at once, each as loaded as
// one side of the comparison. Above both sides, it shows that neither was held back by the server.
double run_server_capacity(const std::string& url, int total, int in_flight) {
  double rates[2] = {};
  auto loop = [&](int i) {
    CURLM* multi = curl_multi_init();
    rates[i] = run_plain(multi, url, total, in_flight);
    curl_multi_cleanup(multi);
  };
  std::thread other(loop, 1);
  loop(0);
  other.join();
  return rates[0] + rates[1];
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  int in_flight = argc > 2 ? std::atoi(argv[2]) : 32;
  int rounds = std::max(5, argc > 3 ? std::atoi(argv[3]) : 9);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());  // no reconnects mid-run
  // A thread per kept-alive connection: room for the two loops of the capacity check.
  server.new_task_queue = [in_flight] { return new httplib::ThreadPool(static_cast<std::size_t>(in_flight) * 2 + 4); };
  server.Post("/v1/embeddings", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"embedding":[0.1,0.2,0.3],"index":0}]})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  server.wait_until_ready();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/embeddings";

  // Each side keeps its connections from run to run, as a client serving one batch call does.
  egress::EgressClient client_under_test;
  CURLM* multi = curl_multi_init();
  auto client_run = [&](int n) { return run_client(client_under_test, url, n, in_flight); };
  auto plain_run = [&](int n) { return run_plain(multi, url, n, in_flight); };

  if (const char* only = std::getenv("OVRA_BENCH_ONLY")) {  // for profiling one side
    for (int round = 0; round < 20; ++round)
      std::printf("%.0f\n", std::string(only) == "plain" ? plain_run(total) : client_run(total));
    server.stop();
    thread.join();
    return 0;
  }
  // Warm both up (connections, thread pools), then alternate the two sides round by round and take
  // the median of each: the machine's and the server's speed drift between rounds.
  client_run(2000);
  plain_run(2000);
  std::vector<double> clients, plains, servers;
  for (int round = 0; round < rounds; ++round) {
    clients.push_back(client_run(total));
    plains.push_back(plain_run(total));
  }
  for (int round = 0; round < 3; ++round) servers.push_back(run_server_capacity(url, total, in_flight));
  if (std::getenv("OVRA_BENCH_VERBOSE"))
    for (std::size_t i = 0; i < clients.size(); ++i) std::printf("  run: client %.0f, plain %.0f\n", clients[i], plains[i]);
  double client = median(clients), plain = median(plains), capacity = median(servers);
  curl_multi_cleanup(multi);
  server.stop();
  thread.join();

  std::printf("requests: %d, in flight: %d, median of %d rounds\n", total, in_flight, rounds);
  std::printf("server alone (two curl-multi loops at once): %.0f requests/s%s\n", capacity,
              capacity > std::max(client, plain) ? "" : "  -- NOT above both sides: the server limits this run");
  std::printf("egress client : %.0f requests/s\n", client);
  std::printf("curl-multi loop: %.0f requests/s\n", plain);
  std::printf("ratio (client / curl-multi): %.2f\n", client / plain);
  return 0;
}
