// The fixture hub speaks the hub's download protocol: the hub client fetches through it, and the
// wire shows what a HEAD and a ranged GET return.
#include "test/peers/fixture_hub.hpp"

#include "runtime/crypto/fips_context.hpp"
#include "model/hub/cache.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>

using ovra::testing::FixtureHub;

namespace {

const std::filesystem::path TREE = std::filesystem::path(OVRA_TEST_LOCAL_FIXTURES) / "hub";

// Reads the whole file in binary, so the bytes can be compared and hashed exactly; a file that
// cannot be opened comes back as an empty string, not as an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

TEST(FixtureHub, HeadAndRangedGetFollowTheHubProtocol) {
  FixtureHub hub(TREE);
  httplib::Client cli("127.0.0.1", hub.port());
  std::string weights = slurp(TREE / "ovra-fixtures/bert-tiny/main/model.safetensors");
  // Stops here if the fixture is missing (it reads as empty) or too short, since
  // `weights.substr(100)` below needs a tail to compare and throws past the end.
  ASSERT_GT(weights.size(), 100u);

  struct Case {
    std::string target;
    int status;
  };
  // A revision with slashes travels as one escaped segment, `refs%2Fpr%2F1`. The last target
  // climbs to a config.json that does exist in the tree, so its 404 comes from refusing the path
  // and not from absence.
  for (const Case& c : {Case{"/ovra-fixtures/bert-tiny/resolve/main/model.safetensors", 200},
                        Case{"/ovra-fixtures/bert-tiny/resolve/refs%2Fpr%2F1/model.safetensors", 200},
                        Case{"/ovra-fixtures/bert-tiny/resolve/main/absent.json", 404},
                        Case{"/ovra-fixtures/bert-tiny/resolve/main/../../t5-tiny/main/config.json", 404}}) {
    SCOPED_TRACE(c.target);
    auto head = cli.Head(c.target);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(weights.size()));
    EXPECT_EQ(head->get_header_value("X-Linked-Etag"), "\"" + ovra::testing::sha256_hex(weights) + "\"");
    auto ranged = cli.Get(c.target, {{"Range", "bytes=100-"}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, weights.substr(100));
  }
  // The log is keyed by repository, decoded revision and file, not by the request path:
  // `refs%2Fpr%2F1` is counted under `refs/pr/1`.
  EXPECT_EQ(hub.count("HEAD", "ovra-fixtures/bert-tiny/refs/pr/1/model.safetensors"), 1u);
  EXPECT_EQ(hub.count("GET", "ovra-fixtures/bert-tiny/main/model.safetensors"), 1u);
  // Request 0 is the HEAD of the first case and request 1 its ranged GET.
  EXPECT_EQ(hub.requests().at(1).range, "bytes=100-");
}

TEST(FixtureHub, SetBytesComeBeforeTheFileOncePerGet) {
  FixtureHub hub(TREE);
  httplib::Client cli("127.0.0.1", hub.port());
  const std::string file = "ovra-fixtures/bert-tiny/main/config.json";
  // Replacements queue up per file. A HEAD describes the front one without using it up, so the
  // length 5 belongs to "first"; each GET takes one, and the third GET finds the queue empty and
  // gets the file itself.
  hub.serve_first(file, "first");
  hub.serve_first(file, "second!");
  const std::string target = "/ovra-fixtures/bert-tiny/resolve/main/config.json";
  EXPECT_EQ(cli.Head(target)->get_header_value("Content-Length"), "5");
  EXPECT_EQ(cli.Get(target)->body, "first");
  EXPECT_EQ(cli.Head(target)->get_header_value("X-Linked-Etag"),
            "\"" + ovra::testing::sha256_hex("second!") + "\"");
  EXPECT_EQ(cli.Get(target)->body, "second!");
  EXPECT_EQ(cli.Get(target)->body, slurp(TREE / file));
}

TEST(FixtureHub, TheHubClientDownloadsAndVerifiesThroughIt) {
  // The provider is process-wide, so it is installed only when no earlier test has done so.
  if (!ovra::runtime::crypto_lib::lib_ctx()) {
    ASSERT_TRUE(ovra::runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG));
  }
  FixtureHub hub(TREE);
  ovra::testing::EnvVar endpoint("HF_ENDPOINT", hub.url().c_str());
  ovra::testing::TempDir cache;
  // Both revisions go into one cache, so the second must not be answered with the first one's
  // snapshot.
  for (std::string revision : {"main", "refs/pr/1"}) {
    auto api = ovra::model::hub::get_api(cache.path);
    ASSERT_TRUE(api);
    auto got = api->repo({"ovra-fixtures/bert-tiny", revision}).get("tokenizer.json");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(slurp(*got), slurp(TREE / "ovra-fixtures/bert-tiny" / revision / "tokenizer.json"));
  }
}

}  // namespace
