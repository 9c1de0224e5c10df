// Requests per second of the async egress client against a loopback server, next to a plain
// curl-multi loop doing the same load (same server, same requests, same number in flight).
#include "bench/curl_multi_loop.hpp"
#include "runtime/egress/client.hpp"
#include "runtime/threading/io_runtimes.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <string>
#include <string_view>
#include <unordered_map>
#include <thread>
#include <vector>

namespace {

using namespace ovra;
using Clock = std::chrono::steady_clock;

constexpr const char* BODY = R"({"input":["the quick brown fox"],"model":"bench"})";
constexpr std::string_view ANSWER = R"({"data":[{"embedding":[0.1,0.2,0.3],"index":0}]})";

// The loopback server: HTTP/1.1 on kept-alive connections, every request (a head and a body of
// Content-Length bytes) answered with ANSWER. A few threads, each waiting on the connections it was
// given; small enough per request that the server is never what limits a client (the run shows it).
class CannedServer {
 public:
  explicit CannedServer(int threads) {
    response_ = std::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            ANSWER.size(), ANSWER);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1024) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      std::perror("server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    for (int i = 0; i < threads; ++i) {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{.events = EPOLLIN, .data = {.fd = stop_}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);
      workers_.push_back(ep);
      threads_.emplace_back([this, ep] { serve(ep); });
    }
    threads_.emplace_back([this] { accept_all(); });
  }
  ~CannedServer() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    ::shutdown(listener_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(listener_);
    for (int ep : workers_) ::close(ep);
    ::close(stop_);
  }
  int port() const { return port_; }

 private:
  void accept_all() {
    for (std::size_t next = 0;; ++next) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{.events = EPOLLIN, .data = {.fd = fd}};
      ::epoll_ctl(workers_[next % workers_.size()], EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void serve(int ep) {
    std::unordered_map<int, std::string> pending;
    std::vector<char> buffer(64 * 1024);
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_) {
          for (auto& [open, _] : pending) ::close(open);
          return;
        }
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          ::close(fd);  // leaves the epoll set with it
          pending.erase(fd);
          continue;
        }
        std::string& in = pending[fd];
        in.append(buffer.data(), static_cast<std::size_t>(got));
        std::string out;
        for (;;) {  // every complete request in what has arrived
          std::size_t head_end = in.find("\r\n\r\n");
          if (head_end == std::string::npos) break;
          std::size_t body = 0;
          std::string_view head(in.data(), head_end);
          for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1))
            if (strncasecmp(head.data() + at + 1, "content-length:", 15) == 0)
              body = std::strtoull(head.data() + at + 16, nullptr, 10);
          if (in.size() < head_end + 4 + body) break;
          in.erase(0, head_end + 4 + body);
          out += response_;
        }
        for (std::size_t sent = 0; sent < out.size();) {
          ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          sent += static_cast<std::size_t>(w);
        }
      }
    }
  }

  std::string response_;
  int listener_ = -1, stop_ = -1, port_ = 0;
  std::vector<int> workers_;
  std::vector<std::thread> threads_;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The egress client: one client, `in_flight` requests at a time, waited for on the model runtime.
double run_client(const runtime::egress::EgressClient& client, const std::string& url, int total, int in_flight) {
  auto t0 = Clock::now();
  int ok = runtime::threading::GLOBAL_MODEL_RUNTIME().get()->block_on([&](std::stop_token stop) {
    std::vector<runtime::http::PendingResponse> pending;
    int next = 0, good = 0;
    while (next < total || !pending.empty()) {
      while (next < total && static_cast<int>(pending.size()) < in_flight) {
        pending.push_back(client.post(url).value().header("Content-Type", "application/json").body(BODY).send());
        ++next;
      }
      std::size_t i = runtime::http::wait_any(pending, stop);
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

// What the server serves when nothing else limits it: two plain loops at once, each as loaded as
// one side of the comparison. Above both sides, it shows that neither was held back by the server.
double run_server_capacity(const std::string& url, int total, int in_flight) {
  double rates[2] = {};
  auto loop = [&](int i) {
    bench::CurlMultiLoop plain(url, {"Content-Type: application/json"});
    rates[i] = total / plain.run({BODY}, static_cast<std::size_t>(total), static_cast<std::size_t>(in_flight));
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

  CannedServer server(4);
  int port = server.port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/embeddings";

  // Each side keeps its connections from run to run, as a client serving one batch call does.
  runtime::egress::EgressClient client_under_test;
  bench::CurlMultiLoop plain(url, {"Content-Type: application/json"});
  auto client_run = [&](int n) { return run_client(client_under_test, url, n, in_flight); };
  auto plain_run = [&](int n) {
    return n / plain.run({BODY}, static_cast<std::size_t>(n), static_cast<std::size_t>(in_flight));
  };

  if (const char* only = std::getenv("OVRA_BENCH_ONLY")) {  // for profiling one side
    for (int round = 0; round < 20; ++round)
      std::printf("%.0f\n", std::string(only) == "plain" ? plain_run(total) : client_run(total));
    return 0;
  }
  // Warm both up (connections, thread pools), then run the two sides back to back, round after
  // round (which goes first alternates), and take the median of each side. The ratio is the median
  // of the rounds' ratios: on a shared machine the speed of both drifts from round to round, and
  // the two runs of one round see the same conditions.
  client_run(2000);
  plain_run(2000);
  std::vector<double> clients, plains, ratios, servers;
  for (int round = 0; round < rounds; ++round) {
    double c = 0, p = 0;
    if (round % 2 == 0) {
      c = client_run(total);
      p = plain_run(total);
    } else {
      p = plain_run(total);
      c = client_run(total);
    }
    clients.push_back(c);
    plains.push_back(p);
    ratios.push_back(c / p);
  }
  for (int round = 0; round < 3; ++round) servers.push_back(run_server_capacity(url, total, in_flight));
  if (std::getenv("OVRA_BENCH_VERBOSE"))
    for (std::size_t i = 0; i < clients.size(); ++i) std::printf("  run: client %.0f, plain %.0f\n", clients[i], plains[i]);
  double client = median(clients), peer = median(plains), capacity = median(servers);

  std::printf("requests: %d, in flight: %d, median of %d rounds\n", total, in_flight, rounds);
  std::printf("server alone (two curl-multi loops at once): %.0f requests/s%s\n", capacity,
              capacity > std::max(client, peer) ? "" : "  -- NOT above both sides: the server limits this run");
  std::printf("egress client : %.0f requests/s\n", client);
  std::printf("curl-multi loop: %.0f requests/s\n", peer);
  std::printf("ratio (client / curl-multi, median of the rounds): %.2f\n", median(ratios));
  return 0;
}
