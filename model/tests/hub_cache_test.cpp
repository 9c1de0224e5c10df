// Cache paths, URLs, path checks, purge and message formatting of the model-hub client.
#include "model/hub/cache.hpp"
#include "model/hub/download.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace ovra::model;
using namespace ovra::model::hub;
namespace fs = std::filesystem;

using ovra::testing::EnvVar;
using ovra::testing::TempDir;

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

TEST(HubCache, LayoutAndUrls) {
  EnvVar endpoint("HF_ENDPOINT", "http://hub.test:8080//");
  EXPECT_EQ(cache_file_path("/c", "org/name", "refs/pr/64") / "model.safetensors",
            fs::path("/c/models--org--name/snapshots/refs/pr/64/model.safetensors"));
  EXPECT_EQ(file_url("org/name", "refs/pr/64", "model.safetensors").value(),
            "http://hub.test:8080/org/name/resolve/refs%2Fpr%2F64/model.safetensors");
  // Blanks and non-ASCII letters are encoded in the URL, kept on disk.
  EXPECT_EQ(file_url("o/n", "main", "sub dir/w\xc3\xa9ights.bin").value(),
            "http://hub.test:8080/o/n/resolve/main/sub%20dir/w%C3%A9ights.bin");
  EXPECT_EQ(percent_encode_path("a//b~c-d.e_f/+"), "a//b~c-d.e_f/%2B");

  EXPECT_EQ(tmp_path_for("/c/d/model.bin"), fs::path(std::format("/c/d/model.bin.ovra-download-{}.tmp", getpid())));
  EXPECT_EQ(sidecar_path_for("/c/d/model.bin"), fs::path("/c/d/model.bin.ovra-meta"));
  EXPECT_EQ(sidecar_path_for(std::string("/c/d/\xff")), fs::path("/c/d/file.ovra-meta"));

  EnvVar bad("HF_ENDPOINT", "not a url");
  auto invalid = file_url("o/n", "main", "f");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), HfDownloadError::Kind::InvalidEndpoint);
  EXPECT_TRUE(invalid.error().message().starts_with("invalid huggingface endpoint url: ")) << invalid.error().message();
}

TEST(HubCache, TraversalIsRefused) {
  struct Case {
    std::string value;
    std::string message;  // "" when accepted
  };
  const Case cases[] = {
      {"", "invalid path: filename is empty"},
      {"/etc/passwd", "invalid path: filename \"/etc/passwd\" must not be absolute"},
      {"../secret", "invalid path: filename \"../secret\" must not contain `..`"},
      {"a\\..\\b", "invalid path: filename \"a\\\\..\\\\b\" must not contain `..`"},
      {"a/..", "invalid path: filename \"a/..\" must not contain `..`"},
      {".../x", ""},
      {"a..b/c", ""},
      {"sub/dir/model.bin", ""},
  };
  for (const auto& c : cases) {
    auto r = reject_path_traversal(c.value, "filename");
    if (c.message.empty())
      EXPECT_TRUE(r) << c.value;
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message(), c.message);
  }

  const std::pair<fs::path, bool> inside[] = {
      {"/c/models--a/snapshots/main/f", true}, {"/c/./x/../y", true}, {"/c", true},
      {"/c/../d", false}, {"/cache/x", false}, {"/c/x/../../d", false},
  };
  for (const auto& [p, ok] : inside) EXPECT_EQ(ensure_path_inside("/c", p).has_value(), ok) << p;
  // A base written with "." components names the same directory.
  const std::tuple<fs::path, fs::path, bool> dotted[] = {
      {"/c/./d", "/c/./d/models--a/f", true}, {"/c/./d", "/c/d/f", true}, {"./c", "c/f", true},
      {"/c/./d", "/c/e/f", false},
  };
  for (const auto& [base, p, ok] : dotted)
    EXPECT_EQ(ensure_path_inside(base, p).has_value(), ok) << base << " " << p;
  // A relative base: stepping above the start never matches it again.
  EXPECT_FALSE(ensure_path_inside("c", "c/../../c/x"));
  EXPECT_EQ(ensure_path_inside("/c", "/c/../d").error().message(),
            "invalid path: resolved path \"/c/../d\" escapes cache base \"/c\"");

  // Whatever the names hold, nothing is created outside (or inside) the cache when they are refused.
  TempDir dir("ovra-hub");
  fs::path cache = dir.path / "cache";
  auto api = get_api(cache).value();
  const std::tuple<std::string, std::string, std::string, std::string> refused[] = {
      {"org/name", "main", "../../../escape", "filename"},
      {"org/name", "../../..", "f", "revision"},
      {"../../x", "main", "f", "repo_id"},
      {"org/name", "/abs", "f", "revision"},
      {"org/name", "", "f", "revision"},
  };
  for (const auto& [repo, rev, file, label] : refused) {
    auto r = api.repo({repo, rev}).get(file);
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().kind(), HfDownloadError::Kind::InvalidPath);
    EXPECT_NE(r.error().message().find(label), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(fs::is_empty(cache));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(HubCache, PurgeRemovesOneRevisionAndEmptyParents) {
  TempDir dir("ovra-hub");
  const fs::path& c = dir.path;
  EXPECT_TRUE(purge_cache(c, "org/name", "main"));  // nothing cached

  touch(cache_file_path(c, "org/name", "refs/pr/1") / "f");
  touch(cache_file_path(c, "org/name", "main") / "f");
  ASSERT_TRUE(purge_cache(c, "org/name", "refs/pr/1"));
  EXPECT_FALSE(fs::exists(c / "models--org--name/snapshots/refs"));
  EXPECT_TRUE(fs::exists(c / "models--org--name/snapshots/main/f"));

  ASSERT_TRUE(purge_cache(c, "org/name", "main"));
  EXPECT_FALSE(fs::exists(c / "models--org--name"));
  EXPECT_TRUE(fs::exists(c));

  auto refused = purge_cache(c, "org/name", "../..");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ModelError::Kind::Any);
  EXPECT_EQ(refused.error().message(), "invalid path: revision \"../..\" must not contain `..`");
}

TEST(HubCache, MessageFormatting) {
  const std::pair<std::uint64_t, std::string> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {5000, "4.9 KB"}, {1572864, "1.5 MB"},
      {1073741824, "1.0 GB"}, {3221225472, "3.0 GB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(fmt_bytes(n), text);
  EXPECT_EQ(display_url(std::string(DEFAULT_ENDPOINT) + "/org/name/resolve/main/sub/model.bin"), "org/name/sub/model.bin");
  EXPECT_EQ(display_url("http://127.0.0.1:9/org/name/resolve/main/model.bin"),
            "http://127.0.0.1:9/org/name/resolve/main/model.bin");
  EXPECT_EQ(display_url(std::string(DEFAULT_ENDPOINT) + "/other"), "other");
  // Never a credential: user-info, query and fragment go, from any endpoint.
  EXPECT_EQ(display_url("http://user:secret@127.0.0.1:9/org/name/resolve/main/model.bin?token=secret#x"),
            "http://127.0.0.1:9/org/name/resolve/main/model.bin");
  EXPECT_EQ(display_url("https://user:secret@huggingface.co/org/name/resolve/main/model.bin"), "org/name/model.bin");
}

TEST(HubCache, ErrorMessages) {
  const std::string u = "http://h/o/n/resolve/main/f";
  std::string sha(64, 'a'), other(64, 'b'), blob(40, 'c');
  const std::pair<HfDownloadError, std::string> cases[] = {
      {HfDownloadError::bad_status(u, 404, "Entry not found"),
       "download from " + u + " failed with status 404: Entry not found"},
      {HfDownloadError::length_mismatch(u, 10, 7), "download from " + u + " truncated: expected 10 bytes, wrote 7"},
      {HfDownloadError::etag_mismatch(u, sha, other),
       "download from " + u + " content hash mismatch: expected " + sha + " (64 chars), got " + other + " (64 chars)"},
      {HfDownloadError::etag_mismatch(u, blob, sha),
       "download from " + u + " content hash mismatch: expected " + blob + " (40 chars), got " + sha +
           " (64 chars) [possible algorithm mismatch \u2014 40-char `expected` looks like a git-blob SHA-1 (HF returns "
           "this for non-LFS files); should be filtered via parse_x_linked_etag_sha256]"},
      {HfDownloadError::etag_mismatch(u, blob, std::string(40, 'd')),
       "download from " + u + " content hash mismatch: expected " + blob + " (40 chars), got " + std::string(40, 'd') +
           " (40 chars)"},
      {HfDownloadError::etag_mismatch(u, "abc", sha),
       "download from " + u + " content hash mismatch: expected abc (3 chars), got " + sha +
           " (64 chars) [length mismatch \u2014 different hash algorithms? expected=3 got=64]"},
      {HfDownloadError::no_verification_metadata(u),
       "download from " + u + " carried no verification metadata (no Content-Length, no X-Linked-Etag)"},
      {HfDownloadError::malformed_range_response(u, 100, 0),
       "download from " + u + " returned 206 with Content-Range start 0 (expected 100); restarting without resume"},
      {HfDownloadError::malformed_range_response(u, 100, std::nullopt),
       "download from " + u +
           " returned 206 with Content-Range start missing or unparsable (expected 100); restarting without resume"},
      {HfDownloadError(ovra::runtime::egress::EgressError::denied("cdn.test", "ovra.egress_allowlist")),
       "egress denied: egress to host \"cdn.test\" is not permitted by ovra.egress_allowlist"},
      {HfDownloadError::body_read(IoError("download canceled by host")), "download canceled by host"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text) << e.debug();
  EXPECT_EQ(HfDownloadError::bad_status(u, 503, "busy").debug(),
            "BadStatus { url: \"" + u + "\", status: 503, body: \"busy\" }");
  EXPECT_EQ(ModelError(HfDownloadError::invalid_path("x")).kind(), ModelError::Kind::HfDownloadError);
}

TEST(HubDownloadParsing, HeadersAndSidecars) {
  std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::optional<std::string>, std::optional<std::string>> etags[] = {
      {std::nullopt, std::nullopt},
      {"\"" + sha + "\"", sha},
      {"\"\"" + upper + "\"", sha},
      {std::string(40, 'a'), std::nullopt},  // a git blob id
      {"\"\"", std::nullopt},
      {sha + "\x01", std::nullopt},
      {"W/\"" + sha + "\"", std::nullopt},
  };
  for (const auto& [header, result] : etags)
    EXPECT_EQ(parse_x_linked_etag_sha256(header ? &*header : nullptr), result) << header.value_or("(none)");

  const std::pair<std::string, std::optional<std::uint64_t>> ranges[] = {
      {"bytes 0-9/10", 10},   {"  bytes 5-9/+10 ", 10}, {"bytes 0-9/*", std::nullopt}, {"bytes 0-9/", std::nullopt},
      {"bytes 0-9", std::nullopt}, {"items 0-9/10", std::nullopt}, {"bytes 0-9/10/11", 10},
      {"bytes 0-9/18446744073709551616", std::nullopt}, {"bytes 0-9/-", std::nullopt},
  };
  for (const auto& [text, total] : ranges) EXPECT_EQ(parse_content_range_total(text), total) << text;

  const std::pair<std::string, std::optional<SidecarMeta>> sidecars[] = {
      {R"({"size":5,"sha256":null,"version":1})", SidecarMeta{5, std::nullopt, 1}},
      {R"({"size":5,"sha256":"ab","version":1,"extra":[1]})", SidecarMeta{5, "ab", 1}},
      {R"({"size":5,"version":2})", SidecarMeta{5, std::nullopt, 2}},
      {R"([7,"cd",1])", SidecarMeta{7, "cd", 1}},
      {R"({"size":"5","sha256":null,"version":1})", std::nullopt},
      {R"({"size":5,"size":6,"version":1})", std::nullopt},
      {R"({"sha256":null,"version":1})", std::nullopt},
      {R"({"size":-1,"version":1})", std::nullopt},
      {R"({"size":5,"version":1} x)", std::nullopt},
      {R"({"size":5,"sha256":3,"version":1})", std::nullopt},
      {R"({"size":5,"version":4294967296})", std::nullopt},
  };
  for (const auto& [text, meta] : sidecars) EXPECT_EQ(parse_sidecar(text), meta) << text;
  EXPECT_EQ(sidecar_text({1048576, std::nullopt, 1}), R"({"size":1048576,"sha256":null,"version":1})");
  EXPECT_EQ(sidecar_text({3, sha, 1}), R"({"size":3,"sha256":")" + sha + R"(","version":1})");
}

}  // namespace
