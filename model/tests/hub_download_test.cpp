// Downloads from a fake hub on loopback with injected faults: cut transfers, ignored and refused
// ranges, failing statuses, wrong digests, redirects off the allow-list, a host cancel, two
// processes fetching one file at once, a full disk, an endless body and links planted in the cache.
#include "runtime/crypto/fips_context.hpp"
#include "runtime/egress/allowlist.hpp"
#include "common/text/utf8.hpp"
#include "model/hub/cache.hpp"
#include "model/hub/download.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace ovra::model;
using namespace ovra::model::hub;
using ovra::testing::LoopbackServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A well-behaved hub for one file: HEAD gives length and digest, GET honours "bytes=N-".
LoopbackServer::Reply serve_file(const LoopbackServer::Request& req, const std::string& content,
                                 const std::string& sha) {
  LoopbackServer::Reply r;
  r.headers.emplace_back("X-Linked-Etag", "\"" + sha + "\"");
  std::string range = req.header("range");
  if (req.method == "GET" && range.starts_with("bytes=")) {
    std::size_t from = std::stoull(range.substr(6));
    if (from >= content.size()) return LoopbackServer::Reply::of(416, "Range Not Satisfiable");
    r.status = 206;
    r.headers.emplace_back("Content-Range", std::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
    r.body = content.substr(from);
    return r;
  }
  r.body = content;
  return r;
}

class HubDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ovra::runtime::crypto_lib::lib_ctx()) {
      ASSERT_TRUE(ovra::runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG));
    }
  }
  void SetUp() override {
    dir = temp_.path;
    std::mt19937 rng(42);
    content.resize(300 * 1024);
    for (auto& c : content) c = static_cast<char>(rng());
    sha = sha256_hex(content);
    dest = dir / "model.bin";
    tmp = tmp_path_for(dest);
  }
  ovra::testing::ScopedHostHooks hooks_;
  ovra::testing::EnvVar token_{"HF_TOKEN", nullptr};
  ovra::testing::TempDir temp_{"ovra-hubdl"};
  fs::path dir, dest, tmp;
  std::string content, sha;
};

TEST_F(HubDownload, VerifiedFileWithSidecarThenServedFromTheCache) {
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) { return serve_file(req, content, sha); });
  ovra::testing::EnvVar endpoint("HF_ENDPOINT", hub.url().c_str());
  ovra::testing::EnvVar token("HF_TOKEN", "hf_SECRET_token");
  ApiRepo repo = get_api(dir / "cache").value().repo({"org/model", "main"});

  auto path = repo.get("weights/model.bin");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir / "cache/models--org--model/snapshots/main/weights/model.bin");
  EXPECT_EQ(read_file(*path), content);
  EXPECT_EQ(hash_file(*path).value(), sha);
  write_file(dir / "abc", "abc");
  EXPECT_EQ(hash_file(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(read_file(sidecar_path_for(*path)), std::format(R"({{"size":{},"sha256":"{}","version":1}})", content.size(), sha));
  std::string url = hub.url("/org/model/resolve/main/weights/model.bin");
  ASSERT_EQ(hub.seen().size(), 2u);
  for (const auto& r : hub.seen()) {
    EXPECT_EQ(r.path, "/org/model/resolve/main/weights/model.bin");
    EXPECT_EQ(r.header("authorization"), "Bearer hf_SECRET_token");
  }
  EXPECT_EQ(hub.seen()[0].method, "HEAD");
  auto n = hooks_.notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0], "[hf] downloading " + url + " (expected: 300.0 KB)");
  EXPECT_TRUE(n[1].starts_with("[hf] complete: " + url + " (300.0 KB) in ")) << n[1];
  EXPECT_TRUE(hooks_.warnings().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 2);

  // Cached: no request, no message.
  ASSERT_EQ(repo.get("weights/model.bin").value(), *path);
  EXPECT_EQ(hub.seen().size(), 2u);
  EXPECT_EQ(hooks_.notices().size(), 2u);

  // A malformed sidecar is dropped with a warning and the file trusted.
  write_file(sidecar_path_for(*path), R"({"size":"307200","sha256":null,"version":1})");
  ASSERT_TRUE(repo.get("weights/model.bin"));
  EXPECT_FALSE(fs::exists(sidecar_path_for(*path)));
  ASSERT_EQ(hooks_.warnings().size(), 1u);
  EXPECT_TRUE(hooks_.warnings()[0].starts_with("[hf] malformed sidecar " + sidecar_path_for(*path).native() +
                                                " \u2014 ignoring"));
  EXPECT_EQ(hub.seen().size(), 2u);

  // A file whose size disagrees with its sidecar is fetched again.
  write_file(sidecar_path_for(*path), R"({"size":1,"sha256":null,"version":1})");
  ASSERT_TRUE(repo.get("weights/model.bin"));
  EXPECT_EQ(hooks_.warnings().back(),
            "[hf] cached file " + path->native() + " disagrees with its sidecar; purging and redownloading");
  EXPECT_EQ(hub.seen().size(), 4u);
  EXPECT_EQ(read_file(*path), content);

  for (const auto& text : hooks_.notices()) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  for (const auto& text : hooks_.warnings()) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(HubDownload, APresentDestinationIsLeftAlone) {
  // What another process finished: no request, no message, no sidecar, the file untouched.
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) { return serve_file(req, content, sha); });
  write_file(dest, "theirs");
  ASSERT_TRUE(download_to(hub.url("/o/m/resolve/main/model.bin"), dest));
  EXPECT_TRUE(hub.seen().empty());
  EXPECT_TRUE(hooks_.notices().empty());
  EXPECT_FALSE(fs::exists(sidecar_path_for(dest)));
  EXPECT_EQ(read_file(dest), "theirs");
}

TEST_F(HubDownload, ACutTransferResumesWithRange) {
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) {
    LoopbackServer::Reply r = serve_file(req, content, sha);
    if (req.method == "GET" && hub.count("GET") == 1) r.cut_after = 100'000;
    return r;
  });
  std::string url = hub.url("/o/m/resolve/main/model.bin");
  auto done = download_to(url, dest);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(dest), content);
  EXPECT_FALSE(fs::exists(tmp));
  auto seen = hub.seen();
  ASSERT_EQ(hub.count("GET"), 2u);
  EXPECT_EQ(seen.back().header("range"), "bytes=100000-");
  auto w = hooks_.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("[hf] attempt 1/30 failed for " + url + ": ")) << w[0];
  EXPECT_TRUE(w[0].ends_with("; retrying in 1.0s (97.7 KB downloaded so far)")) << w[0];
  EXPECT_TRUE(hooks_.notices().back().ends_with(" after 2 attempts")) << hooks_.notices().back();
}

// The earlier part of a resumed file is read back for the digest while the rest arrives: a file
// larger than one read of it, whose earlier part is right or was changed on disk.
TEST_F(HubDownload, AResumedFilesEarlierPartCountsInTheDigest) {
  std::string big(3 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  const std::string big_sha = sha256_hex(big);
  const std::size_t on_disk = 2 * 1024 * 1024 + 500'000;
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed on disk" : "as served");
    fs::remove(dest);
    fs::remove(sidecar_path_for(dest));
    std::string earlier = big.substr(0, on_disk);
    if (changed) earlier[on_disk / 2] ^= 1;
    write_file(tmp, earlier);
    LoopbackServer hub;
    hub.start([&](const LoopbackServer::Request& req) { return serve_file(req, big, big_sha); });
    auto done = download_to(hub.url("/o/m/resolve/main/model.bin"), dest);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(read_file(dest), big);
    EXPECT_FALSE(fs::exists(tmp));
    auto seen = hub.seen();
    std::vector<std::string> ranges;
    for (const auto& req : seen)
      if (req.method == "GET") ranges.push_back(req.header("range"));
    // A changed earlier part fails the digest; the file is thrown away and fetched whole.
    std::vector<std::string> want{std::format("bytes={}-", on_disk)};
    if (changed) want.push_back("");
    EXPECT_EQ(ranges, want);
    if (changed) {
      auto w = hooks_.warnings();
      ASSERT_EQ(w.size(), 1u);
      EXPECT_NE(w[0].find("content hash mismatch"), std::string::npos) << w[0];
    }
    hooks_.clear();
  }
}

TEST_F(HubDownload, ARangeIgnoredRefusedOrMisplacedRestartsFromZero) {
  struct Case {
    const char* name;
    std::string leftover;  // the temporary file found at the start
    std::function<LoopbackServer::Reply(const LoopbackServer::Request&, std::size_t get_number)> serve;
    std::size_t gets;
    std::string warning_part;  // "" when no attempt fails
  };
  const Case cases[] = {
      {"200 to a range request", std::string(1000, 'x'),
       [&](const LoopbackServer::Request& req, std::size_t) {
         LoopbackServer::Reply r = serve_file(req, content, sha);
         if (r.status == 206) r = LoopbackServer::Reply::of(200, content);
         return r;
       },
       1, ""},
      {"416 on a complete leftover", content,
       [&](const LoopbackServer::Request& req, std::size_t) { return serve_file(req, content, sha); }, 2,
       "failed with status 416: Range Not Satisfiable; retrying in 1.0s (0 B downloaded so far)"},
      {"206 starting elsewhere", std::string(1000, 'x'),
       [&](const LoopbackServer::Request& req, std::size_t n) {
         LoopbackServer::Reply r = serve_file(req, content, sha);
         if (n == 1 && r.status == 206) {
           r.headers = {{"Content-Range", std::format("bytes 0-{}/{}", content.size() - 1, content.size())}};
           r.body = content;
         }
         return r;
       },
       2, "returned 206 with Content-Range start 0 (expected 1000); restarting without resume; retrying in 1.0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    write_file(tmp, c.leftover);
    hooks_.clear();
    LoopbackServer hub;
    hub.start([&](const LoopbackServer::Request& req) { return c.serve(req, hub.count("GET")); });
    auto done = download_to(hub.url("/o/m/resolve/main/model.bin"), dest);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(read_file(dest), content);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(hub.count("GET"), c.gets);
    EXPECT_TRUE(hooks_.notices().front().starts_with("[hf] resuming download from "))
        << hooks_.notices().front();
    auto w = hooks_.warnings();
    if (c.warning_part.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_NE(w[0].find(c.warning_part), std::string::npos) << w[0];
    }
  }
}

TEST_F(HubDownload, FailuresEndWithTheRightWarning) {
  struct Case {
    const char* name;
    std::uint32_t ceiling;
    std::function<LoopbackServer::Reply(const LoopbackServer::Request&)> serve;
    HfDownloadError::Kind kind;
    std::size_t gets, heads;
    std::vector<std::string> warning_parts;  // one per warning, in order
  };
  const Case cases[] = {
      {"503 three times", 30, [](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(503, "busy"); },
       HfDownloadError::Kind::BadStatus, 3, 3,
       {"attempt 1/30 failed for", "retrying in 1.0s (0 B downloaded so far \u2014 no progress this attempt)",
        "attempt 2/30 failed for", "retrying in 2.0s",
        "stalled \u2014 3 consecutive attempts made zero progress (stuck at 0 B); giving up. Last error: download from "}},
      {"404", 30, [](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(404, "Entry not found"); },
       HfDownloadError::Kind::BadStatus, 1, 1, {"failed permanently on attempt 1/30: ", "failed with status 404: Entry not found"}},
      {"ceiling 0", 0, [](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(503, "busy"); },
       HfDownloadError::Kind::BadStatus, 1, 1, {"exhausted retry ceiling (1 attempts) at 0 B; giving up. Last error: "}},
      {"wrong digest", 1,
       [&](const LoopbackServer::Request& req) { return serve_file(req, content, std::string(64, 'e')); },
       HfDownloadError::Kind::EtagMismatch, 1, 1, {"content hash mismatch: expected eeee"}},
      {"no length, no digest", 2,
       [&](const LoopbackServer::Request&) {
         LoopbackServer::Reply r = LoopbackServer::Reply::of(200, content);
         r.content_length = false;
         return r;
       },
       HfDownloadError::Kind::NoVerificationMetadata, 2, 2, {"attempt 1/2", "exhausted retry ceiling (2 attempts)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.max_attempts = c.ceiling;
    hooks_.clear();
    LoopbackServer hub;
    hub.start(c.serve);
    auto done = download_to(hub.url("/o/m/resolve/main/model.bin"), dest);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind) << done.error().debug();
    EXPECT_EQ(hub.count("GET"), c.gets);
    EXPECT_EQ(hub.count("HEAD"), c.heads);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(tmp));
    std::string all;
    for (const auto& w : hooks_.warnings()) all += w + "\n";
    std::size_t at = 0;
    for (const auto& part : c.warning_parts) {
      auto found = all.find(part, at);
      ASSERT_NE(found, std::string::npos) << part << "\nin:\n" << all;
      at = found + part.size();
    }
    EXPECT_TRUE(all.ends_with(done.error().message() + "\n")) << all;
  }
}

TEST_F(HubDownload, AnErrorBodyIsShownAsTextAndCut) {
  // A server that streams a large binary body after an error status: the message carries its start,
  // as valid text, and the rest is not read.
  LoopbackServer hub;
  hub.start([](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(403, "denied \xff" + std::string(4 << 20, 'z')); });
  std::string url = hub.url("/o/m/resolve/main/model.bin");
  auto done = download_to(url, dest);
  ASSERT_FALSE(done);
  ASSERT_EQ(done.error().status(), 403);
  std::string message = done.error().message();
  EXPECT_TRUE(message.starts_with("download from " + url + " failed with status 403: denied \uFFFDzzz")) << message.substr(0, 200);
  EXPECT_LT(message.size(), 70u * 1024);
  EXPECT_TRUE(message.ends_with("zzz...")) << message.substr(message.size() - 50);
  EXPECT_FALSE(ovra::text::find_invalid_utf8(message));
}

TEST_F(HubDownload, ARedirectOffTheAllowListFailsPermanently) {
  LoopbackServer storage("127.0.0.2");
  storage.start([&](const LoopbackServer::Request& req) { return serve_file(req, content, sha); });
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request&) {
    return LoopbackServer::Reply::of(302, "", {{"Location", storage.url("/blob")}, {"X-Linked-Etag", sha}});
  });
  ovra::runtime::egress::install_active(ovra::runtime::egress::AllowlistSource{"127.0.0.1", "ovra.egress_allowlist"});
  auto done = download_to(hub.url("/o/m/resolve/main/model.bin"), dest);
  ovra::runtime::egress::install_active(std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), HfDownloadError::Kind::Egress);
  EXPECT_EQ(done.error().message(), "egress denied: egress to host \"127.0.0.2\" is not permitted by ovra.egress_allowlist");
  EXPECT_EQ(hub.count("GET"), 1u);
  EXPECT_TRUE(storage.seen().empty());
  ASSERT_EQ(hooks_.warnings().size(), 1u);
  EXPECT_NE(hooks_.warnings()[0].find("failed permanently on attempt 1/30"), std::string::npos);
  // The HEAD probe did not follow the redirect: the size stayed unknown.
  EXPECT_NE(hooks_.notices().front().find("(size unknown)"), std::string::npos) << hooks_.notices().front();
}

TEST_F(HubDownload, AHostCancelStopsTheTransfer) {
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) {
    LoopbackServer::Reply r = serve_file(req, content, sha);
    r.pace_bytes = 4096;
    r.pace_delay = 20ms;
    return r;
  });
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::error_code ec;
      if (fs::file_size(tmp, ec) > 0 && !ec) {
        hooks_.cancel = true;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto done = download_to(hub.url("/o/m/resolve/main/model.bin"), dest);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), HfDownloadError::Kind::Io);
  EXPECT_EQ(done.error().message(), "download canceled by host");
  EXPECT_EQ(hub.count("GET"), 1u);
  ASSERT_EQ(hooks_.warnings().size(), 1u);
  EXPECT_NE(hooks_.warnings()[0].find(": download canceled by host; retrying in 1.0s"), std::string::npos)
      << hooks_.warnings()[0];
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_LT(fs::file_size(tmp), content.size());  // kept for a later resume
}

TEST_F(HubDownload, ABodyLongerThanExpectedIsCutOffAtTheExpectedLength) {
  // The body goes on far past the length the hub announced (no Content-Length of its own, so only
  // our count can stop it); the download stops there instead of writing it all out.
  const std::size_t tail = 32u << 20;
  struct Case {
    const char* name;
    std::string leftover;  // a temporary file to resume
    std::function<LoopbackServer::Reply(const LoopbackServer::Request&)> serve;
  };
  const Case cases[] = {
      {"length from the HEAD probe", "",
       [&](const LoopbackServer::Request& req) {
         LoopbackServer::Reply r = serve_file(req, content, sha);
         if (req.method == "GET") {
           r.content_length = false;
           r.body += std::string(tail, 'z');
         }
         return r;
       }},
      {"length from a 206's Content-Range", content.substr(0, 100'000),
       [&](const LoopbackServer::Request& req) {
         if (req.method == "HEAD") return LoopbackServer::Reply::of(500, "");
         LoopbackServer::Reply r = serve_file(req, content, sha);
         r.content_length = false;
         r.body += std::string(tail, 'z');
         return r;
       }},
  };
  hooks_.max_attempts = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.leftover.empty()) write_file(tmp, c.leftover);
    LoopbackServer hub;
    hub.start(c.serve);
    auto done = download_to(hub.url("/o/m/resolve/main/model.bin"), dest);
    ASSERT_FALSE(done);
    ASSERT_EQ(done.error().kind(), HfDownloadError::Kind::LengthMismatch) << done.error().debug();
    EXPECT_TRUE(done.error().overlong());
    std::string message = done.error().message();
    auto wrote = message.rfind("wrote ");
    ASSERT_NE(wrote, std::string::npos) << message;
    // What arrived before the check saw it: at most the transfer's pause threshold (1 MiB) and one
    // receive buffer, far below the 32 MiB tail.
    EXPECT_LT(std::stoull(message.substr(wrote + 6)), content.size() + (4u << 20)) << message;
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(HubDownload, AFullDiskLeavesNoTemporaryFile) {
  // The process's file-size limit stands in for a full disk: writes past it fail (EFBIG, with the
  // signal ignored as the server ignores it) just as they would with ENOSPC.
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) { return serve_file(req, content, sha); });
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto done = download_to(hub.url("/o/m/resolve/main/model.bin"), dest);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), HfDownloadError::Kind::Io) << done.error().debug();
  EXPECT_NE(done.error().message().find("File too large"), std::string::npos) << done.error().message();
  EXPECT_EQ(hub.count("GET"), 1u);  // permanent
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(HubDownload, CredentialsOfTheEndpointAreInNoMessage) {
  // HF_ENDPOINT with user-info: the hub still gets the credential, no notice, warning or error
  // shows it.
  struct Case {
    const char* name;
    std::function<LoopbackServer::Reply(const LoopbackServer::Request&, std::size_t get_number)> serve;
    bool succeeds;
  };
  const Case cases[] = {
      {"cut once, then complete",
       [&](const LoopbackServer::Request& req, std::size_t n) {
         LoopbackServer::Reply r = serve_file(req, content, sha);
         if (req.method == "GET" && n == 1) r.cut_after = 100'000;
         return r;
       },
       true},
      {"not found", [](const LoopbackServer::Request&, std::size_t) { return LoopbackServer::Reply::of(404, "Entry not found"); },
       false},
      {"wrong digest",
       [&](const LoopbackServer::Request& req, std::size_t) { return serve_file(req, content, std::string(64, 'e')); },
       false},
      {"endless body",
       [&](const LoopbackServer::Request& req, std::size_t) {
         LoopbackServer::Reply r = serve_file(req, content, sha);
         r.content_length = false;
         r.body += std::string(1 << 20, 'z');
         return r;
       },
       false},
      {"no verification metadata",
       [&](const LoopbackServer::Request&, std::size_t) {
         LoopbackServer::Reply r = LoopbackServer::Reply::of(200, content);
         r.content_length = false;
         return r;
       },
       false},
  };
  hooks_.max_attempts = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.clear();
    LoopbackServer hub;
    hub.start([&](const LoopbackServer::Request& req) { return c.serve(req, hub.count("GET")); });
    std::string endpoint = "http://hub-user:hub-secret@" + hub.url().substr(std::string("http://").size());
    ovra::testing::EnvVar env("HF_ENDPOINT", endpoint.c_str());
    ovra::testing::TempDir cache("ovra-hub-cred");
    auto path = get_api(cache.path).value().repo({"org/model", "main"}).get("model.bin");
    ASSERT_EQ(path.has_value(), c.succeeds) << (path ? path->native() : path.error().message());
    EXPECT_EQ(hub.seen().front().header("authorization").substr(0, 6), "Basic ");
    std::vector<std::string> shown = hooks_.notices();
    for (const auto& w : hooks_.warnings()) shown.push_back(w);
    if (!path) shown.push_back(path.error().message());
    EXPECT_GE(shown.size(), 2u);
    for (const auto& text : shown) {
      EXPECT_EQ(text.find("hub-secret"), std::string::npos) << text;
      EXPECT_EQ(text.find("hub-user"), std::string::npos) << text;
    }
  }
}

TEST_F(HubDownload, NothingIsWrittenThroughALinkOutOfTheCache) {
  // Whoever else can write into the cache plants links to files and directories outside it; every
  // link is at a name the downloader writes, appends to or removes.
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) { return serve_file(req, content, sha); });
  ovra::testing::EnvVar endpoint("HF_ENDPOINT", hub.url().c_str());
  const fs::path cache = dir / "cache", outside = dir / "outside";
  const fs::path snapshot = cache_file_path(cache, "org/model", "main");
  const fs::path file = snapshot / "model.bin";
  struct Case {
    const char* name;
    fs::path link;    // planted as a link to `outside` / target
    fs::path target;  // below `outside`; a directory when it ends in "/"
    bool succeeds;    // the download goes on (the link is replaced, never followed)
  };
  const Case cases[] = {
      {"temporary file", tmp_path_for(file), "victim", false},
      {"snapshot directory", snapshot, "snapshot/", false},
      {"snapshots directory", snapshot.parent_path(), "snapshots/", false},
      {"sidecar", sidecar_path_for(file), "victim.meta", true},
      {"sidecar being written", fs::path(sidecar_path_for(file).native() + std::format(".{}.tmp", getpid())),
       "victim.meta.tmp", true},
      {"destination", file, "victim.bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    fs::remove_all(outside);
    fs::path target = outside / c.target;
    const bool is_dir = c.target.native().ends_with('/');
    const std::string precious = "precious";
    if (is_dir) {
      fs::create_directories(target / "main");
      write_file(target / "main" / "keep", precious);
    } else {
      write_file(target, precious);
    }
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(fs::path(target.native().substr(0, target.native().size() - is_dir)), c.link);

    auto path = get_api(cache).value().repo({"org/model", "main"}).get("model.bin");
    if (c.succeeds) {
      EXPECT_TRUE(path && read_file(*path) == content) << (path ? path->native() : path.error().message());
    } else if (path) {
      ADD_FAILURE() << "downloaded to " << *path;
    } else {
      EXPECT_EQ(path.error().kind(), HfDownloadError::Kind::InvalidPath) << path.error().debug();
      EXPECT_TRUE(path.error().message().starts_with("invalid path: resolved path ")) << path.error().message();
      EXPECT_NE(path.error().message().find(" escapes cache base "), std::string::npos) << path.error().message();
    }
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      left.insert(fs::relative(e.path(), outside).native());
    std::set<std::string> planted = is_dir ? std::set<std::string>{c.target.parent_path().native(),
                                                                    (c.target / "main").native(),
                                                                    (c.target / "main" / "keep").native()}
                                           : std::set<std::string>{c.target.native()};
    EXPECT_EQ(left, planted);
    EXPECT_EQ(read_file(is_dir ? target / "main" / "keep" : target), precious);
  }
  // The purge of a revision removes a link inside it, never what it points at.
  fs::remove_all(cache);
  fs::remove_all(outside);
  write_file(outside / "keep", "precious");
  fs::create_directories(snapshot);
  fs::create_symlink(outside, snapshot / "link");
  ASSERT_TRUE(purge_cache(cache, "org/model", "main"));
  EXPECT_FALSE(fs::exists(cache / "models--org--model"));
  EXPECT_EQ(read_file(outside / "keep"), "precious");
}

TEST_F(HubDownload, ALinkThatStaysInsideTheCacheIsFollowed) {
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) { return serve_file(req, content, sha); });
  ovra::testing::EnvVar endpoint("HF_ENDPOINT", hub.url().c_str());
  const fs::path cache = dir / "cache";
  fs::path commit = cache_file_path(cache, "org/model", "0123abc");
  fs::create_directories(commit);
  fs::create_symlink("0123abc", cache_file_path(cache, "org/model", "main"));
  auto path = get_api(cache).value().repo({"org/model", "main"}).get("model.bin");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(read_file(commit / "model.bin"), content);
  ASSERT_TRUE(purge_cache(cache, "org/model", "main"));
  EXPECT_TRUE(fs::exists(commit / "model.bin"));  // the link went, not what it points at
  EXPECT_FALSE(fs::exists(cache_file_path(cache, "org/model", "main")));
}

TEST_F(HubDownload, TwoProcessesLeaveOneFileAndNoTemporaryFile) {
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) {
    if (req.method == "GET")  // answer once both processes are transferring
      for (int i = 0; i < 500 && hub.count("GET") < 2; ++i) std::this_thread::sleep_for(10ms);
    LoopbackServer::Reply r = serve_file(req, content, sha);
    r.pace_bytes = 32 * 1024;
    r.pace_delay = 5ms;
    return r;
  });
  ovra::testing::EnvVar endpoint("HF_ENDPOINT", hub.url().c_str());
  fs::path cache = dir / "cache";
  std::vector<std::string> args = {OVRA_TEST_HUB_PROBE, OVRA_TEST_FIPS_CONFIG, cache.native(), "org/model", "main",
                                   "model.bin"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pids[2];
  for (auto& pid : pids) ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(hub.count("GET"), 2u);
  fs::path snapshot = cache_file_path(cache, "org/model", "main");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(snapshot)) names.insert(e.path().filename().native());
  EXPECT_EQ(names, (std::set<std::string>{"model.bin", "model.bin.ovra-meta"}));
  EXPECT_EQ(read_file(snapshot / "model.bin"), content);
  EXPECT_TRUE(parse_sidecar(read_file(snapshot / "model.bin.ovra-meta")));
}

TEST_F(HubDownload, WithoutTheCryptoProviderADigestCheckFailsAndLeavesNoFile) {
  LoopbackServer hub;
  hub.start([&](const LoopbackServer::Request& req) { return serve_file(req, content, sha); });
  ovra::testing::EnvVar endpoint("HF_ENDPOINT", hub.url().c_str());
  fs::path cache = dir / "cache";
  std::vector<std::string> args = {OVRA_TEST_HUB_PROBE, "", cache.native(), "org/model", "main", "model.bin"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(hub.count("GET"), 1u);  // permanent: no second attempt
  EXPECT_TRUE(fs::is_empty(cache_file_path(cache, "org/model", "main")));
}

}  // namespace
