// A model hub on a loopback address that serves a tree of files laid out as
// {repo}/{revision}/{file}: HEAD answers with the length and the quoted SHA-256 in X-Linked-Etag,
// GET with the file or the byte range asked for. Revisions arrive as one percent-encoded segment.
// Every request is logged, and a test can have chosen bytes served in place of a file, once each,
// before the file itself.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace ovra::testing {

class FixtureHub {
 public:
  struct Request {
    std::string method;  // "HEAD" or "GET"
    std::string file;    // {repo}/{revision}/{file}, decoded
    std::string range;   // the Range header as sent, empty without one
  };

  // `log`, when given, gets one line per request ("{method} {file} {range}"), written before the
  // answer is sent.
  explicit FixtureHub(std::filesystem::path root, std::filesystem::path log = {});
  ~FixtureHub();
  FixtureHub(const FixtureHub&) = delete;
  FixtureHub& operator=(const FixtureHub&) = delete;

  // "http://127.0.0.1:{port}", for HF_ENDPOINT.
  std::string url() const;
  int port() const noexcept { return port_; }

  // The next answers for `file` ({repo}/{revision}/{file}) are `bytes`, the HEAD that probes it and
  // the GET that fetches it alike; the GET consumes them. Several calls queue in order.
  void serve_first(const std::string& file, std::string bytes);

  std::vector<Request> requests() const;
  // How many requests of `method` asked for `file`.
  std::size_t count(const std::string& method, const std::string& file) const;
  void clear_log();

 private:
  std::filesystem::path root_;
  std::filesystem::path log_file_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> log_;
  std::map<std::string, std::deque<std::string>> first_;
};

// Lowercase hex SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

}  // namespace ovra::testing
