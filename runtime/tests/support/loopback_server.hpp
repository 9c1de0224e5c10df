// The HTTP(S) server of the model layer's tests, on one loopback address (127.0.0.1, .2 and .3 are
// three hosts to a client), started and stopped by each test. It records every request it gets.
// Answers come either from routes (`routes()`, cpp-httplib's handlers: redirects, chunked bodies,
// TLS with a server of the caller's making) or from one function that says what goes on the wire:
// any status and headers, a body cut at a chosen byte, a body whose end is the connection's, a body
// sent slowly. Scripted answers per path (`script`) may be held back (`hold`) and let go one at a
// time, so that a test decides the order in which a client's concurrent requests are answered; each
// request records how many were being answered when it arrived and whether its client hung up while
// it was held.
#pragma once

#include "runtime/egress/http.hpp"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
    std::size_t in_progress = 0;  // requests being answered at its arrival, itself included
    bool hung_up = false;         // its client closed the connection while the answer was held
    std::string target{};         // the path with its query string, as sent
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
    std::chrono::milliseconds delay{0};       // pause before the answer goes out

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
    runtime::http::close_idle_connections();  // a kept connection would hold the server's stop for seconds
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
      Request request{req.method, req.path, req.body, req.headers};
      request.target = req.target;
      record(std::move(request));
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

  // Answers requests for `path` with `replies` in turn, the last one repeated; other paths get 404.
  // Set the scripts before `start_scripted()`.
  void script(const std::string& path, std::vector<Reply> replies) { scripts_[path] = {std::move(replies), 0}; }
  void start_scripted() {
    start([this](const Request& r) {
      std::lock_guard lock(mutex_);
      auto it = scripts_.find(r.path);
      if (it == scripts_.end() || it->second.first.empty()) return Reply::of(404, "no script for " + r.path);
      auto& [replies, next] = it->second;
      return replies[std::min(next++, replies.size() - 1)];
    });
  }

  // From now on answers wait until released (or until their client hangs up).
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Waits until `n` answers are held; false if that did not happen within a minute (a hung client).
  bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_.size() >= n; });
  }
  // Lets the most recently arrived held answer go, or all of them (and stops holding).
  void release_newest() {
    std::lock_guard lock(mutex_);
    if (!held_.empty()) {
      released_.push_back(held_.back());
      held_.pop_back();
    }
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    for (auto id : held_) released_.push_back(id);
    held_.clear();
    changed_.notify_all();
  }
  // Waits until `n` requests saw their client hang up; false after a minute.
  bool wait_hung_up(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [](const Request& r) { return r.hung_up; })) >= n;
    });
  }
  std::size_t max_in_progress() {
    std::lock_guard lock(mutex_);
    std::size_t m = 0;
    for (const auto& r : seen_) m = std::max(m, r.in_progress);
    return m;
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

  // Whether the kernel saw the client of this connection close it (state CLOSE_WAIT in
  // /proc/net/tcp, ports in hexadecimal).
  bool client_closed(int remote_port) const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      auto port_of = [](const std::string& a) { return std::stoi(a.substr(a.find(':') + 1), nullptr, 16); };
      if (port_of(local) == port_ && port_of(remote) == remote_port) return state == "08";
    }
    return true;  // gone altogether
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    Request request{req.method, req.path, req.body, req.headers};
    request.target = req.target;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      request.in_progress = ++in_progress_;
      index = seen_.size();
      seen_.push_back(request);
    }
    struct Done {
      LoopbackServer* self;
      ~Done() {
        std::lock_guard lock(self->mutex_);
        --self->in_progress_;
        self->changed_.notify_all();
      }
    } done{this};
    Reply reply = handler_(request);
    if (reply.delay.count()) std::this_thread::sleep_for(reply.delay);
    {
      std::unique_lock lock(mutex_);
      if (holding_) {
        held_.push_back(index);
        changed_.notify_all();
        for (;;) {
          if (std::ranges::find(released_, index) != released_.end()) break;
          if (client_closed(req.remote_port)) {
            seen_[index].hung_up = true;
            std::erase(held_, index);
            changed_.notify_all();
            return;
          }
          changed_.wait_for(lock, std::chrono::milliseconds(10));
        }
      }
    }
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
  std::condition_variable changed_;
  std::size_t in_progress_ = 0;
  bool holding_ = false;
  std::vector<std::size_t> held_, released_;  // indexes into seen_
  std::map<std::string, std::pair<std::vector<Reply>, std::size_t>> scripts_;
};

// A test CA and a certificate for 127.0.0.1 signed by it, made with the openssl command: ca.pem,
// srv.pem and srv.key in `dir`.
inline void write_loopback_certificates(const std::filesystem::path& dir) {
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  std::string cmd =
      "cd " + dir.string() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=ovra-test-ca 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
      "2>/dev/null && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
      "-extfile ext.cnf 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
}

}  // namespace ovra::testing
