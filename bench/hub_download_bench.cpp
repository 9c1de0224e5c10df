// Throughput of a model-hub download (HEAD probe, streamed GET, fsync, SHA-256 verification, rename,
// sidecar) from a loopback server, next to `curl -o` of the same file from the same server.
#include "model/crypto/fips_context.hpp"
#include "model/hub/cache.hpp"
#include "model/hub/download.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD* md = EVP_MD_fetch(ovra::crypto_lib::lib_ctx(), "SHA2-256", nullptr);
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  EVP_MD_free(md);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += std::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (auto ok = ovra::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG); !ok) {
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
  server.Get("/o/m/resolve/main/model.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Linked-Etag", "\"" + sha + "\"");
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(content.data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  server.wait_until_ready();
  std::string url = std::format("http://127.0.0.1:{}/o/m/resolve/main/model.bin", port);

  // Both write into memory-backed storage when there is some: the comparison is of the two clients,
  // not of the disk under them (the download's fsync would otherwise dominate).
  const char* where = std::getenv("OVRA_BENCH_HUB_DIR");
  fs::path base = where ? fs::path(where) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "ovra-hub-bench-XXXXXX").native();
  fs::path dir = ::mkdtemp(pattern.data());
  double best_ours = 1e300, best_curl = 1e300;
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
    best_ours = std::min(best_ours, s);

    fs::path peer = dir / "curl.bin";
    fs::remove(peer);
    std::string command = std::format("curl -s -o '{}' '{}'", peer.native(), url);
    t0 = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    best_curl = std::min(best_curl, seconds_since(t0));
    if (fs::file_size(peer) != content.size()) {
      std::fprintf(stderr, "curl wrote %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(peer)));
      return 1;
    }
  }
  fs::remove_all(dir);
  server.stop();
  listener.join();

  double ours = static_cast<double>(mib) / best_ours, curl = static_cast<double>(mib) / best_curl;
  std::printf("hub download (verified): %.0f MiB/s (%zu MiB in %s, best of %d)\n", ours, mib, base.c_str(), rounds);
  std::printf("curl -o:                 %.0f MiB/s\n", curl);
  std::printf("ratio: %.2f\n", ours / curl);
  return 0;
}
