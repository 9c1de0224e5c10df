// The HTTP(S) server of the model layer's tests, on one loopback address (127.0.0.1, .2 and .3 are
// three hosts to a client), started and stopped by each test. It records every request it gets.
// Answers come either from routes (`routes()`, cpp-httplib's handlers: redirects, chunked bodies,
// TLS with a server of the caller's making) or from one function that says what goes on the wire:
// any status and headers, a body cut at a chosen byte, a body whose end is the connection's, a body
// sent slowly.
#pragma once

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovra::testing {

class LoopbackServer {
 public:
  struct Request {
    std::string method, path, body;
    httplib::Headers headers;  // names compare without regard to case
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool content_length = true;            // else the body ends when the connection closes
    std::optional<std::size_t> cut_after;  // close after this many body bytes
    std::size_t pace_bytes = 0;            // send the body in pieces of this size...
    std::chrono::milliseconds pace_delay{0};  // ...with this pause after each

    static Reply of(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
      Reply r;
      r.status = status;
      r.body = std::move(body);
      r.headers = std::move(headers);
      return r;
    }
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackServer(std::string host = "127.0.0.1", std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()), host_(std::move(host)) {
    server_->set_tcp_nodelay(true);
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  }
  ~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Routes are added before `start()`.
  httplib::Server& routes() { return *server_; }

  // Serves the routes.
  void start() {
    server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
      record({req.method, req.path, req.body, req.headers});
    });
    listen();
  }

  // Answers every request with `handler`, one request per connection. A request is recorded before
  // `handler` runs, so that it can count itself.
  void start(Handler handler) {
    handler_ = std::move(handler);
    server_->set_keep_alive_max_count(1);
    auto answer = [this](const httplib::Request& req, httplib::Response& res) { this->answer(req, res); };
    server_->Get(".*", answer);  // and HEAD
    server_->Post(".*", answer);
    server_->Put(".*", answer);
    server_->Patch(".*", answer);
    server_->Delete(".*", answer);
    server_->Options(".*", answer);
    listen();
  }

  std::string url(const std::string& path = "", const std::string& scheme = "http") const {
    return scheme + "://" + host_ + ":" + std::to_string(port_) + path;
  }
  std::vector<Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& method) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Request& r) { return r.method == method; }));
  }

 private:
  void listen() {
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("cannot listen on " + host_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    server_->wait_until_ready();
  }

  void record(Request request) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(request));
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    Request request{req.method, req.path, req.body, req.headers};
    record(request);
    Reply reply = handler_(request);
    // The reply's body is what goes out: a range the client asked for is the handler's to honour or
    // ignore, never cut out of that body a second time by the library.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = reply.status;
    std::string type = "application/octet-stream";
    for (const auto& [name, value] : reply.headers) {
      if (::strcasecmp(name.c_str(), "Content-Type") == 0)
        type = value;
      else
        res.set_header(name, value);
    }
    if (reply.body.empty() && reply.content_length) {
      if (type != "application/octet-stream") res.set_header("Content-Type", type);
      return;  // the library announces a length of 0
    }
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    const std::size_t end = std::min(reply.cut_after.value_or(body->size()), body->size());
    const std::size_t piece = reply.pace_bytes ? reply.pace_bytes : std::max<std::size_t>(end, 1);
    const auto pause = reply.pace_delay;
    // The next piece from `offset`; false once the body is cut, which closes the connection early.
    auto send = [body, end, piece, pause](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= end) return false;
      if (!sink.write(body->data() + offset, std::min(piece, end - offset))) return false;
      if (pause.count()) std::this_thread::sleep_for(pause);
      return true;
    };
    if (reply.content_length) {
      res.set_content_provider(body->size(), type, [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        return send(offset, sink);
      });
    } else {
      res.set_content_provider(type, [send, end](std::size_t offset, httplib::DataSink& sink) {
        if (offset < end) return send(offset, sink);
        sink.done();
        return true;
      });
    }
  }

  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  Handler handler_;
  std::mutex mutex_;
  std::vector<Request> seen_;
};

}  // namespace ovra::testing
