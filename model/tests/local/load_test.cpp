// The local load procedure against the fixture hub: only the four kinds of header damage that a
// broken download leaves are purged and fetched once more, with one warning; everything else is
// returned at once.
#include "model/local/load.hpp"

#include "common/error/any_error.hpp"
#include "common/json/text.hpp"
#include "runtime/crypto/fips_context.hpp"
#include "runtime/host/hooks.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "test/peers/fixture_hub.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ovra::model;
using namespace ovra::model::local;
using ovra::testing::FixtureHub;

namespace {

const std::filesystem::path FIXTURES(OVRA_TEST_LOCAL_FIXTURES);
const std::filesystem::path TREE = FIXTURES / "hub";
const std::string BERT = "ovra-fixtures/bert-tiny";


std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// Stand-ins for what the adapters bring: the tokenizer is the parsed tokenizer.json, the network
// counts the weights it was given.
struct FakeTokenizer {
  ovra::json::Value doc;
};
// What a finished load leaves behind: the number of tensor names in the weights file and the
// tokenizer handed over from the loaded parts.
struct FakeAdapter {
  std::size_t weights;
  std::optional<FakeTokenizer> tokenizer;
};

// Fills in the steps `load_with_retry` runs: which files to fetch, how to read the tokenizer and
// how to build the adapter. The tests share it, so a difference in outcome comes from the served
// files and not from the steps.
LoadSteps<FakeAdapter, FakeTokenizer> bert_steps() {
  LoadSteps<FakeAdapter, FakeTokenizer> s;
  s.tag = "bert_local";
  // The weights come last: the missing tokenizer test expects the load to stop before any request
  // for them.
  s.files = {"config.json", "tokenizer.json", "model.safetensors"};
  s.weights_file = "model.safetensors";
  s.tokenizer = [](const std::filesystem::path& p) -> ModelResult<FakeTokenizer> {
    auto doc = ovra::json::parse(slurp(p));
    // Gives a parse failure its own kind, which the test of configuration and tokenizer failures
    // tells apart from a broken config.json.
    if (!doc) return std::unexpected(TokenizerError{ovra::AnyError(doc.error().message())});
    return FakeTokenizer{std::move(*doc)};
  };
  s.build = [](LoadedParts<FakeTokenizer>& parts) -> ModelResult<std::unique_ptr<FakeAdapter>> {
    // Only the success of the lookup matters here; weights without this tensor fail the build with
    // the lookup's own error.
    if (auto w = parts.weights.get("embeddings.word_embeddings.weight"); !w)
      return std::unexpected(w.error());
    return std::make_unique<FakeAdapter>(parts.weights.file().names().size(), std::move(parts.tokenizer));
  };
  return s;
}

class LocalLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ovra::runtime::crypto_lib::lib_ctx()) {
      ASSERT_TRUE(ovra::runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG));
    }
  }
  // Keeps the notices that start with `prefix`, in the order they were given, so tests can compare
  // sequences as well as counts.
  std::vector<std::string> tagged(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& n : hooks.notices())
      if (n.starts_with(prefix)) out.push_back(n);
    return out;
  }
  // Declaration order matters: `endpoint` reads `hub.url()` while it is built, so `hub` must come
  // before it. Destruction runs in reverse, which ends the variable's scope while the hub still
  // exists.
  ovra::testing::ScopedHostHooks hooks;
  FixtureHub hub{TREE};
  ovra::testing::EnvVar endpoint{"HF_ENDPOINT", hub.url().c_str()};
  ovra::testing::TempDir cache;
};

TEST_F(LocalLoad, AGoodModelLoadsWithBothNotices) {
  LoadRequest req{BERT, "refs/pr/1", cache.path};
  auto a = load_with_retry(req, bert_steps());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_GT((*a)->weights, 10u);
  ASSERT_TRUE((*a)->tokenizer);
  // Compares the whole list, so an extra notice or a swapped order fails too. The slashes of the
  // revision become nested directories in the snapshot path.
  EXPECT_EQ(tagged("[bert_local]"),
            (std::vector<std::string>{
                "[bert_local] loading ovra-fixtures/bert-tiny (rev refs/pr/1) -> " +
                    (cache.path / "models--ovra-fixtures--bert-tiny/snapshots/refs/pr/1").string(),
                "[bert_local] mmap model.safetensors"}));
  EXPECT_TRUE(hooks.warnings().empty());
}

// The weights are served damaged once, then as they are: the four header kinds are purged and
// fetched again and the second result (the model) stands; every other kind is returned at once.
TEST_F(LocalLoad, OnlyTheFourHeaderKindsAreRetried) {
  // Each name in the list is also the name of a repository under `ovra-damaged`, whose weights
  // carry that damage.
  auto kinds = ovra::json::parse(slurp(FIXTURES / "reference/damaged.json"));
  ASSERT_TRUE(kinds);
  const std::set<std::string> retried = {"not-utf8", "not-json", "invalid-header-length",
                                         "incomplete-buffer"};
  const std::string weights = BERT + "/main/model.safetensors";
  for (const auto& k : *kinds) {
    const std::string kind = k.get<std::string>();
    SCOPED_TRACE(kind);
    // The hooks and the hub outlive one round, so their records are emptied to let the counts
    // below start from zero. The cache is new for each kind, because files left by an earlier
    // round could spare the downloads being counted.
    hooks.clear();
    hub.clear_log();
    ovra::testing::TempDir own;
    // Queued for a single GET: a first attempt reads the damaged bytes, and only a second fetch
    // can reach the good file. Success therefore proves a retry, and failure proves there was
    // none.
    hub.serve_first(weights, slurp(TREE / "ovra-damaged" / kind / "main/model.safetensors"));
    LoadRequest req{BERT, "main", own.path};
    auto a = load_with_retry(req, bert_steps());
    const bool retry = retried.contains(kind);
    if (retry) {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(hub.count("GET", weights), 2u);
      EXPECT_EQ(hub.count("GET", BERT + "/main/config.json"), 2u);  // the whole revision was purged
      ASSERT_EQ(hooks.warnings().size(), 1u);
      EXPECT_TRUE(hooks.warnings()[0].starts_with(
          "[hf] safetensors error for ovra-fixtures/bert-tiny@main (safetensors file "))
          << hooks.warnings()[0];
      EXPECT_TRUE(hooks.warnings()[0].ends_with("); purging cache and retrying once")) << hooks.warnings()[0];
      // One for each attempt: the damaged file is announced as well, before its header is found to
      // be bad.
      EXPECT_EQ(tagged("[bert_local] mmap").size(), 2u);
    } else {
      ASSERT_FALSE(a);
      ASSERT_EQ(a.error().kind(), ModelError::Kind::TensorError);
      EXPECT_FALSE(qualifies_for_retry(a.error()));
      EXPECT_EQ(hub.count("GET", weights), 1u);
      EXPECT_EQ(hub.count("GET", BERT + "/main/config.json"), 1u);
      EXPECT_TRUE(hooks.warnings().empty());
      // Without a retry nothing is purged, so the files fetched alongside the bad weights stay in
      // the cache.
      EXPECT_TRUE(
          std::filesystem::exists(own.path / "models--ovra-fixtures--bert-tiny/snapshots/main/config.json"));
    }
  }
}

// Here the damage is in the repository itself, so the second fetch brings the same bytes. The
// returned error still qualifies for a retry, yet the GET count stays at 2, which shows the limit
// lies in the procedure and not in the kind of error.
TEST_F(LocalLoad, DamageAgainAfterTheRefetchIsReturnedWithOneWarning) {
  for (std::string kind : {"not-json", "incomplete-buffer"}) {
    SCOPED_TRACE(kind);
    hooks.clear();
    hub.clear_log();
    const std::string repo = "ovra-damaged/" + kind;
    auto a = load_with_retry(LoadRequest{repo, "main", cache.path}, bert_steps());
    ASSERT_FALSE(a);
    ASSERT_NE(a.error().tensor_error(), nullptr);
    EXPECT_TRUE(qualifies_for_retry(a.error()));
    EXPECT_EQ(hub.count("GET", repo + "/main/model.safetensors"), 2u);
    ASSERT_EQ(hooks.warnings().size(), 1u);
    // The warning quotes the first attempt's error and `a` holds the second's; they can be
    // compared because both attempts read identical bytes.
    EXPECT_EQ(hooks.warnings()[0], "[hf] safetensors error for " + repo + "@main (" + a.error().message() +
                               "); purging cache and retrying once");
  }
}

TEST_F(LocalLoad, AMissingTokenizerStopsBeforeTheWeights) {
  auto a = load_with_retry(LoadRequest{"ovra-damaged/no-tokenizer", "main", cache.path}, bert_steps());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ModelError::Kind::HfDownloadError);
  EXPECT_EQ(hub.count("GET", "ovra-damaged/no-tokenizer/main/model.safetensors"), 0u);
  EXPECT_EQ(hub.count("HEAD", "ovra-damaged/no-tokenizer/main/model.safetensors"), 0u);
  // Other warnings may appear for the failed download; only the purge and retry message is ruled
  // out.
  for (const auto& w : hooks.warnings()) EXPECT_FALSE(w.starts_with("[hf] safetensors error")) << w;
}

TEST_F(LocalLoad, ConfigurationAndTokenizerFailuresAreTheirOwnKinds) {
  struct Case {
    std::string file, bytes;
    ModelError::Kind kind;
  };
  // An object cut short is a JSON error, but a byte that is not UTF-8 (0xFF) fails earlier, as an
  // error of reading the file. The tokenizer's kind comes from the step in `bert_steps`.
  for (const Case& c : {Case{"config.json", "{\"hidden_size\": ", ModelError::Kind::JsonError},
                        Case{"config.json", "{\"a\": \"\xff\"}", ModelError::Kind::IoError},
                        Case{"tokenizer.json", "not json", ModelError::Kind::TokenizerError}}) {
    SCOPED_TRACE(c.file + ": " + c.bytes);
    ovra::testing::TempDir own;
    hub.clear_log();
    // The bad bytes are served once only, so a refetch would have found the good file and loaded;
    // the failure below also shows that these kinds are not retried.
    hub.serve_first(BERT + "/main/" + c.file, c.bytes);
    auto a = load_with_retry(LoadRequest{BERT, "main", own.path}, bert_steps());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), c.kind) << a.error().message();
    EXPECT_TRUE(hooks.warnings().empty());
  }
}

// Without hooks the procedure does the same, silently.
TEST_F(LocalLoad, NoHooksSameResultsNoMessages) {
  // Takes away the callbacks while the fixture's `hooks` object lives on, so its lists must still
  // be empty at the end. The load before that covers a retried kind and the one after it a kind
  // returned at once.
  ovra::runtime::host::log::register_notice(nullptr);
  ovra::runtime::host::log::register_warning(nullptr);
  hub.serve_first(BERT + "/main/model.safetensors",
                  slurp(TREE / "ovra-damaged/not-json/main/model.safetensors"));
  auto a = load_with_retry(LoadRequest{BERT, "main", cache.path}, bert_steps());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(hub.count("GET", BERT + "/main/model.safetensors"), 2u);
  auto b = load_with_retry(LoadRequest{"ovra-damaged/header-too-small", "main", cache.path}, bert_steps());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().tensor_error()->kind, TensorErrorKind::HeaderTooSmall);
  EXPECT_TRUE(hooks.notices().empty());
  EXPECT_TRUE(hooks.warnings().empty());
}

TEST_F(LocalLoad, AWeightsNameThatIsNotUtf8ShowsTheRequestedName) {
  // The name is normally taken from the path, as the second call shows by passing over
  // "ignored.safetensors". The byte 0xFF makes the first path's name invalid UTF-8, so the
  // requested name stands in. Neither file exists: only the path is looked at.
  detail::notice_mmap("bert_local", cache.path / "model\xff.safetensors", "model.safetensors");
  detail::notice_mmap("llama_instruct_local", cache.path / "weights.safetensors", "ignored.safetensors");
  EXPECT_EQ(hooks.notices(), (std::vector<std::string>{"[bert_local] mmap model.safetensors",
                                               "[llama_instruct_local] mmap weights.safetensors"}));
}

TEST(LocalLoadRetry, ExactlyFourTensorKindsQualify) {
  int qualifying = 0;
  // Walks the kinds by number, which relies on the enumerators running without gaps from 0 to
  // `MisalignedSlice`; a kind added after that one would not be counted.
  for (int k = 0; k <= static_cast<int>(TensorErrorKind::MisalignedSlice); ++k)
    qualifying += qualifies_for_retry(ModelError(TensorError{"t", nullptr, static_cast<TensorErrorKind>(k)}));
  EXPECT_EQ(qualifying, 4);
  // The kind decides and not the wording: an error made from text alone does not qualify, even
  // when it reads like a header failure.
  EXPECT_FALSE(qualifies_for_retry(ModelError("safetensors header is not valid JSON")));
}

}  // namespace
