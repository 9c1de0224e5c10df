// Throughput of a model-hub download (HEAD probe, streamed GET, fsync, SHA-256 verification, rename,
// sidecar) from a loopback server, against the ceiling of any verified download: the slower of the
// network side (`curl -o` of the same file from the same server into the same file system, then an
// fsync of it, as the download does) and one SHA-256 stream over the same bytes in memory. A shell
// pipeline doing the same work (`curl -s URL | tee FILE | sha256sum`) is shown for information.
#include "runtime/crypto/fips_context.hpp"
#include "model/hub/cache.hpp"
#include "model/hub/download.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD* md = EVP_MD_fetch(ovra::runtime::crypto_lib::lib_ctx(), "SHA2-256", nullptr);
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  EVP_MD_free(md);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += std::format("{:02x}", digest[i]);
  return hex;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Runs `argv` to its end, started without copying this (large) process, its output thrown away;
// false when it fails.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `curl -s -o out url` as a user would start it, then the fsync that a verified download also
// makes before its rename.
bool run_curl(const fs::path& out, const std::string& url) {
  if (!run({"curl", "-s", "-o", out.native(), url})) return false;
  int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Seconds for the whole answer to `path` read from a socket and thrown away: what the server
// serves when no client limits it. Answers below both sides' would mean the server limits them.
double serve_to_nowhere(int port, const std::string& path, std::size_t body_size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1e300;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto t0 = Clock::now();
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return 1e300;
  std::vector<char> buffer(1 << 20);
  std::size_t received = 0;
  for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    received += static_cast<std::size_t>(n);
  }
  double s = seconds_since(t0);
  ::close(fd);
  return received >= body_size ? s : 1e300;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int rounds = std::max(5, argc > 2 ? std::atoi(argv[2]) : 7);
  if (auto ok = ovra::runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  std::string content(mib << 20, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  const std::string sha = sha256_hex(content);

  httplib::Server server;
  server.set_tcp_nodelay(true);
  const std::string path = "/o/m/resolve/main/model.bin";
  server.Get(path, [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Linked-Etag", "\"" + sha + "\"");
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(content.data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  server.wait_until_ready();
  std::string url = std::format("http://127.0.0.1:{}{}", port, path);

  // Both write into memory-backed storage when there is some: the comparison is of the two clients,
  // not of the disk under them (the download's fsync would otherwise dominate).
  const char* where = std::getenv("OVRA_BENCH_HUB_DIR");
  fs::path base = where ? fs::path(where) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "ovra-hub-bench-XXXXXX").native();
  fs::path dir = ::mkdtemp(pattern.data());
  // Alternating rounds, the median of each side. The server's rate into a discarding socket shows
  // that the server does not limit either side.
  std::vector<double> ours, curl, hashing, piped, serving;
  for (int round = 0; round < rounds; ++round) {
    fs::path dest = dir / "model.bin";
    fs::remove(dest);
    fs::remove(ovra::model::hub::sidecar_path_for(dest));
    auto t0 = Clock::now();
    auto done = ovra::model::hub::download_to(url, dest);
    double s = seconds_since(t0);
    if (!done) {
      std::fprintf(stderr, "download failed: %s\n", done.error().message().c_str());
      return 1;
    }
    ours.push_back(s);

    fs::path peer = dir / "curl.bin";
    fs::remove(peer);
    t0 = Clock::now();
    if (!run_curl(peer, url)) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl.push_back(seconds_since(t0));
    if (fs::file_size(peer) != content.size()) {
      std::fprintf(stderr, "curl wrote %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(peer)));
      return 1;
    }
    fs::remove(peer);

    t0 = Clock::now();
    if (!run({"sh", "-c", "curl -s \"$1\" | tee \"$2\" | sha256sum", "sh", url, peer.native()})) {
      std::fprintf(stderr, "the shell pipeline failed\n");
      return 1;
    }
    piped.push_back(seconds_since(t0));
    fs::remove(peer);

    t0 = Clock::now();
    if (sha256_hex(content) != sha) return 1;
    hashing.push_back(seconds_since(t0));
    serving.push_back(serve_to_nowhere(port, path, content.size()));
  }
  fs::remove_all(dir);
  server.stop();
  listener.join();

  auto rate = [mib](const std::vector<double>& seconds) { return static_cast<double>(mib) / median(seconds); };
  double our_rate = rate(ours), curl_rate = rate(curl), hash_rate = rate(hashing), server_rate = rate(serving);
  double ceiling = std::min(curl_rate, hash_rate);
  std::printf("%zu MiB in %s, median of %d rounds\n", mib, base.c_str(), rounds);
  std::printf("digests: the download's file was verified against the server's digest in every round\n");
  std::printf("server alone (into a discarding socket): %.0f MiB/s%s\n", server_rate,
              server_rate > std::max(our_rate, curl_rate) ? "" : "  -- NOT above both sides: the server limits this run");
  std::printf("network side (curl -o, then fsync):      %.0f MiB/s\n", curl_rate);
  std::printf("SHA-256 alone (one stream, in memory):   %.0f MiB/s\n", hash_rate);
  std::printf("ceiling of a verified download (slower of the two): %.0f MiB/s\n", ceiling);
  std::printf("shell pipeline curl | tee | sha256sum (information): %.0f MiB/s\n", rate(piped));
  std::printf("hub download (verified):                 %.0f MiB/s\n", our_rate);
  std::printf("ratio hub download/ceiling: %.2f\n", our_rate / ceiling);
  return 0;
}
