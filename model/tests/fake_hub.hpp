// A model hub on a loopback address for download tests, written on raw sockets so that a test can
// say exactly what goes on the wire: any status and headers, a body cut at a chosen byte, a body
// sent slowly. One request per connection (every answer closes it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovra::testing {

// One thread accepts, and each connection gets a worker thread of its own. The port is bound and
// listening once the constructor returns, so url() can be used before start(), which may be called
// once.
class FakeHub {
 public:
  struct Request {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case
    // Takes the name in lower case. A header that is absent and one that is empty both give an
    // empty string.
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool content_length = true;           // else the body ends when the connection closes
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

  explicit FakeHub(std::string host = "127.0.0.1") : host_(std::move(host)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, which lets the system choose a free one; getsockname below reads back
    // which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~FakeHub() {
    // Set before the joins, so that a worker sending a paced body leaves its loop at the next
    // piece.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes the blocked accept4 fail, which ends this thread. After the join
    // nothing adds workers any more.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }

  void start(Handler handler) {
    // Stored before the thread starts, so workers read it without a lock. Workers may call it at
    // the same time, so state that a handler shares needs its own guard.
    handler_ = std::move(handler);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }

  std::string url(const std::string& path = "") const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  // Hands out a copy made under the lock, which later requests do not change.
  std::vector<Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : seen_) n += r.method == method;
    return n;
  }
  // Lets a handler that waits on something notice that the destructor has begun.
  bool stopping() const { return stopping_; }

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    // Reads up to the blank line that ends the head. A request body is not interpreted.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    std::size_t line_end = in.find("\r\n");
    std::string line = in.substr(0, line_end);
    // Cuts at the first and last space: in "GET /a/b HTTP/1.1" these are at 3 and 8, so the path
    // is the 4 characters from 4. A query stays part of it.
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The bound lies just past the line break of the last field, so a request without fields skips
    // the loop.
    for (std::size_t pos = line_end + 2; pos < in.find("\r\n\r\n") + 2;) {
      std::size_t end = in.find("\r\n", pos);
      std::string field = in.substr(pos, end - pos);
      auto colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      req.headers[name] = value;
      pos = end + 2;
    }
    {
      // Recorded before the handler runs, so a test can see a request whose answer is still held
      // back. The lock ends with this block, which lets the handler call seen().
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
    }
    Reply reply = handler_(req);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // Announces the full size even when cut_after shortens the body: 100 bytes cut after 40 still
    // say 100, which is how a broken download is made. A HEAD answer gets the length too.
    if (reply.content_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    send_all(fd, head);
    if (req.method != "HEAD") {
      std::string_view body = reply.body;
      if (reply.cut_after) body = body.substr(0, *reply.cut_after);
      // Without pacing the whole body is one piece. An empty body gives a piece of 0, but then the
      // loop does not run.
      std::size_t piece = reply.pace_bytes ? reply.pace_bytes : body.size();
      while (!body.empty() && !stopping_) {
        std::size_t n = std::min(piece, body.size());
        if (!send_all(fd, body.substr(0, n))) break;
        body.remove_prefix(n);
        // The pause follows the last piece too: 10 bytes in pieces of 4 go as 4, 4 and 2 with
        // three pauses.
        if (reply.pace_delay.count()) std::this_thread::sleep_for(reply.pace_delay);
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take just part of the bytes. MSG_NOSIGNAL turns a client that has gone into
      // an error instead of a signal that ends the test process.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string host_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  Handler handler_;
  std::thread acceptor_;
  // Guards workers_ and seen_.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<Request> seen_;
};

}  // namespace ovra::testing
