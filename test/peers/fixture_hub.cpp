// The loopback fixture hub over a directory tree.
#include "test/peers/fixture_hub.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <format>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ovra::testing {

namespace {

// A "%" not followed by two hex digits is kept as it stands, so "a%2Fb" gives "a/b" while "100%"
// and "%zz" come back unchanged.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "/{org}/{name}/resolve/{revision}/{file}" as sent (revision percent-encoded) to
// "{org}/{name}/{revision}/{file}"; empty when the target is not of that form or leaves the tree.
std::string tree_path(const std::string& target) {
  // The path is split on "/" before each piece is decoded, so an encoded slash stays inside its
  // piece: "/org/name/resolve/refs%2Fpr%2F1/a.json" has five pieces and gives
  // "org/name/refs/pr/1/a.json".
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> parts;
  std::size_t start = 1;
  // "<=" lets a trailing slash yield a last empty piece, which the checks below turn into a
  // refusal.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(percent_decode(path.substr(start, end - start)));
    start = end + 1;
  }
  if (path.empty() || path[0] != '/' || parts.size() < 5 || parts[2] != "resolve") return {};
  std::string out = parts[0] + "/" + parts[1];
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return {};
    out += "/" + parts[i];
  }
  for (std::size_t i = 0; i < 2; ++i)
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return {};
  return out;
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest is raw bytes, n of them (32 for SHA-256), and becomes 64 hex digits below.
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += std::format("{:02x}", digest[i]);
  return out;
}

FixtureHub::FixtureHub(std::filesystem::path root, std::filesystem::path log)
    : root_(std::move(root)), log_file_(std::move(log)), server_(std::make_unique<httplib::Server>()) {
  // httplib sends HEAD requests to Get handlers too and may run handlers on several threads at
  // once, hence the lock around the log and the queues.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::string file = tree_path(req.target);
    std::string bytes;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      // A target that tree_path refuses is logged as sent, so the request still shows up in
      // requests() and count().
      log_.push_back({req.method, file.empty() ? req.target : file, req.get_header_value("Range")});
      if (!log_file_.empty()) {
        std::ofstream out(log_file_, std::ios::app);
        out << log_.back().method << ' ' << log_.back().file << ' ' << log_.back().range << '\n';
      }
      auto it = first_.find(file);
      // A queue emptied by earlier GETs stays in the map, so finding the key is not enough.
      if (!file.empty() && it != first_.end() && !it->second.empty()) {
        bytes = it->second.front();
        // HEAD only peeks, so the hash and size it reports match the body of the GET that follows.
        if (req.method == "GET") it->second.pop_front();
        found = true;
      }
    }
    if (!found && !file.empty()) {
      std::ifstream in(root_ / file, std::ios::binary);
      // Opening a directory as a stream can succeed on some platforms, so the file type is checked
      // as well.
      if (in && std::filesystem::is_regular_file(root_ / file)) {
        std::ostringstream s;
        s << in.rdbuf();
        bytes = std::move(s).str();
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    // Hash and size describe the whole content, even for a range request, and must be taken before
    // the bytes are moved into the response.
    res.set_header("X-Linked-Etag", "\"" + sha256_hex(bytes) + "\"");
    res.set_header("X-Linked-Size", std::to_string(bytes.size()));
    res.set_content(std::move(bytes), "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fixture hub: cannot bind a loopback port");
  // The port is already bound here, so url() is valid; waiting below keeps callers from connecting
  // before the server runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  server_->wait_until_ready();
}

FixtureHub::~FixtureHub() {
  server_->stop();
  // stop() makes the listening call return; the join must finish before the members the handler
  // uses are destroyed.
  if (thread_.joinable()) thread_.join();
}

std::string FixtureHub::url() const { return std::format("http://127.0.0.1:{}", port_); }

void FixtureHub::serve_first(const std::string& file, std::string bytes) {
  std::lock_guard lock(mutex_);
  // After queueing A then B, the sequence HEAD, GET, GET, GET answers A, A, B, then the file on
  // disk, or 404 without one.
  first_[file].push_back(std::move(bytes));
}

std::vector<FixtureHub::Request> FixtureHub::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FixtureHub::count(const std::string& method, const std::string& file) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : log_) n += r.method == method && r.file == file;
  return n;
}

void FixtureHub::clear_log() {
  // Only the in-memory log is emptied; the log file and the queued answers stay.
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace ovra::testing
