// The GGUF model source against the fixture hub: local paths, single files, split shards and the
// files that are no GGUF; the error texts; the open steps with their notices; the architecture.
#include "model/adapter/llamacpp/chat_format.hpp"
#include "model/adapter/llamacpp/error.hpp"
#include "model/adapter/llamacpp/model_source.hpp"

#include "runtime/crypto/fips_context.hpp"
#include "model/hub/cache.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "test/peers/fixture_hub.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ovra::adapter::llamacpp;
using ovra::model::LlamaCppModelSource;
using ovra::model::ModelError;
using ovra::testing::FixtureHub;

namespace {

const std::filesystem::path FIXTURES(OVRA_TEST_LOCAL_FIXTURES);
// The fixture hub below serves the same tree, so a file can be reached both as a local path and as
// a download. Under this folder come the repository, the revision and the file name.
const std::filesystem::path GGUF = FIXTURES / "hub/ovra-gguf";

TEST(LlamaCppError, DisplayTexts) {
  // Paths appear in quotes with escapes: an inner quote becomes \" and a line break becomes \n, so
  // a message stays on one line. A reason passed to model_load is taken over as it stands.
  const std::pair<LlamaCppError, std::string> cases[] = {
      {LlamaCppError::missing_model_source(), "must set either local_path, or both model and model_file"},
      {LlamaCppError::local_path_not_found("/m/a \"b\".gguf"), R"(local_path "/m/a \"b\".gguf" does not exist)"},
      {LlamaCppError::not_gguf("/m/x\ny.gguf"), R"(file "/m/x\ny.gguf" is not a GGUF (bad magic bytes))"},
      {LlamaCppError::hf_download("boom"), "HF download failed: boom"},
      {LlamaCppError::model_load("why: \"/p\""), "failed to load model: why: \"/p\""},
      {LlamaCppError::context_create(512, "oom"),
       "failed to create context (n_ctx=512 too large for available memory?): oom"},
      {LlamaCppError::tokenization("bad"), "tokenization failed for input: bad"},
      {LlamaCppError::no_output(), "generation produced no output"},
      {LlamaCppError::prompt_too_long(17, 16),
       "prompt is 17 tokens but n_ctx is 16; reduce prompt or increase n_ctx at model load"},
      {LlamaCppError::invalid_inference_config("top_p", "2", "must be <= 1"), "invalid inference_config.top_p=2: must be <= 1"},
      {LlamaCppError::invalid_generate_config("n_ctx", "0", "must be > 0"),
       "invalid llamacpp_generate config: n_ctx=0: must be > 0"},
      {LlamaCppError::no_tool_support(),
       "model does not have tool-call support in its chat template, use a tool-aware model"},
      {LlamaCppError::n_ctx_exceeds_trained(4096, 2048),
       "n_ctx=4096 exceeds the model's trained context window (n_ctx_train=2048); set n_ctx <= 2048 to avoid "
       "overrunning the positional-embedding table"},
      {LlamaCppError::embedding_extraction("x"), "embedding extraction failed: x"},
      {LlamaCppError::pooling_none(),
       "pooling type NONE produces no sentence embedding; set \"pooling\" to mean/cls/last (or omit it to defer to "
       "GGUF metadata)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    // The conversion must keep the text unchanged, because callers of the model layer see only the
    // ModelError and its general kind.
    const ModelError m = error;
    EXPECT_EQ(m.kind(), ModelError::Kind::Any);
    EXPECT_EQ(m.message(), text);
  }
}

// The limit itself is allowed: 2048 passes against a trained length of 2048. A trained length of 0
// switches the check off, so even 2^31 passes.
TEST(LlamaCppModelSource, CheckNCtx) {
  EXPECT_TRUE(check_n_ctx(2048, 2048));
  EXPECT_TRUE(check_n_ctx(1, 2048));
  EXPECT_TRUE(check_n_ctx(1u << 31, 0));  // an unknown trained length
  auto over = check_n_ctx(4096, 2048);
  ASSERT_FALSE(over);
  const std::string text = over.error().message();
  // Counts the places where the needle starts, moving on by one character after each hit.
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // The requested length appears once. The trained length appears twice, first as the model's
  // value and then in the advice on what to set, so a message with the two numbers swapped would
  // fail here.
  EXPECT_EQ(count("4096"), 1u) << text;
  EXPECT_EQ(count("2048"), 2u) << text;
}

TEST(LlamaCppModelSource, SplitNames) {
  struct Case {
    std::string name;
    std::optional<std::tuple<std::string, std::uint32_t, std::uint32_t>> split;
  };
  // A shard name needs a non-empty prefix, a dash, exactly five digits for both numbers, an index
  // from 1 to the total, and the extension in lower case. The prefix may itself contain dashes or
  // "-of-", as in "x-of--00001-of-00002.gguf" with the prefix "x-of-", so the numbers have to be
  // taken from the end of the name.
  const Case cases[] = {
      {"qwen-00002-of-00003.gguf", {{"qwen", 2, 3}}},
      {"m-00001-of-00001.gguf", {{"m", 1, 1}}},
      {"a-b-00003-of-00003.gguf", {{"a-b", 3, 3}}},
      {"x-of--00001-of-00002.gguf", {{"x-of-", 1, 2}}},
      {"m-00003-of-00002.gguf", std::nullopt},  // index above the total
      {"m-00000-of-00002.gguf", std::nullopt},
      {"m-0001-of-00002.gguf", std::nullopt},   // four index digits
      {"m-00001-of-0002.gguf", std::nullopt},
      {"m-00001-of-000002.gguf", std::nullopt},
      {"-00001-of-00002.gguf", std::nullopt},   // empty prefix
      {"m-00001-of-00002.GGUF", std::nullopt},
      {"m-0000a-of-00002.gguf", std::nullopt},
      {"m00001-of-00002.gguf", std::nullopt},
      {"model.gguf", std::nullopt},
      {".gguf", std::nullopt},
      {"gguf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_split_name(c.name);
    // Both must agree on whether there is a split before either is read; otherwise the lines below
    // would read an empty optional.
    ASSERT_EQ(got.has_value(), c.split.has_value());
    if (!got) continue;
    EXPECT_EQ(got->prefix, std::get<0>(*c.split));
    EXPECT_EQ(got->index, std::get<1>(*c.split));
    EXPECT_EQ(got->total, std::get<2>(*c.split));
  }
  // The list covers the whole split from shard 1, whichever shard the name stood for: index 2 of 3
  // still gives all three names.
  EXPECT_EQ(parse_split_name("q-00002-of-00003.gguf")->shards(),
            (std::vector<std::string>{"q-00001-of-00003.gguf", "q-00002-of-00003.gguf", "q-00003-of-00003.gguf"}));
}

// Each test gets its own hub, request log and empty cache folder, so a file fetched by one test
// cannot spare another test its download.
class GgufSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library context belongs to the process, while SetUp runs before each test. Only the
    // first test that finds none installs the provider.
    if (!ovra::runtime::crypto_lib::lib_ctx()) {
      ASSERT_TRUE(ovra::runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG));
    }
  }
  // Describes a download from the fixture hub into this test's cache. No revision is set, so the
  // requests go to "main".
  LlamaCppModelSource hub_source(const std::string& repo, const std::string& file) {
    LlamaCppModelSource s;
    s.model = "ovra-gguf/" + repo;
    s.model_file = file;
    s.cache_dir = cache.path.string();
    return s;
  }
  // The files the hub was asked for with GET, in order.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    // Requests with other methods are left out, so the expected lists name the files actually
    // fetched and nothing else.
    for (const auto& r : hub.requests())
      if (r.method == "GET") out.push_back(r.file);
    return out;
  }
  ovra::testing::ScopedHostHooks hooks;
  FixtureHub hub{FIXTURES / "hub"};
  // The variable points hub downloads at the fixture server. It takes its value from hub, so it
  // must be declared after it; destruction runs the other way, and the variable goes before the
  // server does.
  ovra::testing::EnvVar endpoint{"HF_ENDPOINT", hub.url().c_str()};
  ovra::testing::TempDir cache;
};

TEST_F(GgufSource, LocalPaths) {
  const std::string bert = (GGUF / "bert-tiny/main/bert-tiny.gguf").string();
  // A local path wins over a hub source: nothing is requested.
  LlamaCppModelSource s = hub_source("llama-tiny", "llama-tiny.gguf");
  s.local_path = bert;
  auto path = resolve_model_path(s);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->string(), bert);
  // The unfiltered log is checked here, so a request with any method would fail the test.
  EXPECT_TRUE(hub.requests().empty());

  struct Case {
    std::string path;
    std::string message;
  };
  const std::string names = (GGUF / "names/main").string();
  // The first path does not exist, while the other two do and fail on their content. A file too
  // short to hold the magic gets the same message as one with wrong bytes.
  const Case failures[] = {
      {"/nonexistent/dir/m.gguf", R"(local_path "/nonexistent/dir/m.gguf" does not exist)"},
      {names + "/short.gguf", "file \"" + names + "/short.gguf\" is not a GGUF (bad magic bytes)"},
      {names + "/bad-magic.gguf", "file \"" + names + "/bad-magic.gguf\" is not a GGUF (bad magic bytes)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    LlamaCppModelSource local;
    local.local_path = c.path;
    auto r = resolve_model_path(local);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ModelError::Kind::Any);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A directory passes the existence check and then cannot be read as a file.
  LlamaCppModelSource dir;
  dir.local_path = names;
  auto r = resolve_model_path(dir);
  ASSERT_FALSE(r);
  // The kind tells this apart from the failures above: a read that fails is an I/O error, not a
  // verdict that the file is no GGUF.
  EXPECT_EQ(r.error().kind(), ModelError::Kind::IoError) << r.error().message();
}

TEST_F(GgufSource, MissingSource) {
  // A null stands for a field left unset. Each half of a hub source on its own is refused just
  // like no source, and the cache folder does not count as one.
  for (auto [model, file] : {std::pair<const char*, const char*>{"org/m", nullptr}, {nullptr, "m.gguf"}, {nullptr, nullptr}}) {
    LlamaCppModelSource s;
    if (model) s.model = model;
    if (file) s.model_file = file;
    s.cache_dir = cache.path.string();
    auto r = resolve_model_path(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "must set either local_path, or both model and model_file");
  }
  // The refusal comes before the hub is asked for anything.
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(GgufSource, SingleFiles) {
  // Names that fail the shard rule, and a split of one shard: one fetch each, of that name.
  for (const char* name : {"m-00003-of-00002.gguf", "m-0001-of-00002.gguf", "-00001-of-00002.gguf",
                           "m-00001-of-00001.gguf", "bad-magic.gguf", "short.gguf"}) {
    SCOPED_TRACE(name);
    // The log is emptied for each name, so the list compared below holds only this file's fetch.
    hub.clear_log();
    auto r = resolve_model_path(hub_source("names", name));
    // The fetch is checked before the result because it takes place for the bad files too: the
    // magic bytes can be read only once the file is there.
    EXPECT_EQ(gets(), std::vector<std::string>{std::string("ovra-gguf/names/main/") + name});
    const bool no_gguf = std::string_view(name).starts_with("bad") || std::string_view(name).starts_with("short");
    if (no_gguf) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().ends_with("is not a GGUF (bad magic bytes)")) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->filename(), name);
    }
  }
  hub.clear_log();
  auto missing = resolve_model_path(hub_source("names", "absent.gguf"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("HF download failed: ")) << missing.error().message();
  // The name followed by a colon marks a failed shard, as the split test below expects. With a
  // single file the caller already knows which one failed.
  EXPECT_EQ(missing.error().message().find("absent.gguf: "), std::string::npos) << "a single file is not named";
}

TEST_F(GgufSource, SplitShards) {
  // The name asks for shard 2, yet the path returned is shard 1, with the other shards beside it
  // in the same folder.
  auto r = resolve_model_path(hub_source("llama-tiny-split", "llama-tiny-00002-of-00003.gguf"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->filename(), "llama-tiny-00001-of-00003.gguf");
  for (int i = 2; i <= 3; ++i)
    EXPECT_TRUE(std::filesystem::exists(r->parent_path() / std::format("llama-tiny-0000{}-of-00003.gguf", i)));
  // The shards are fetched in index order from 1, not starting with the one that was named.
  EXPECT_EQ(gets(), (std::vector<std::string>{"ovra-gguf/llama-tiny-split/main/llama-tiny-00001-of-00003.gguf",
                                              "ovra-gguf/llama-tiny-split/main/llama-tiny-00002-of-00003.gguf",
                                              "ovra-gguf/llama-tiny-split/main/llama-tiny-00003-of-00003.gguf"}));

  // The second shard is missing: the error names it, shard 1 stays cached and shard 3 is never asked
  // for.
  hub.clear_log();
  // The name given is shard 3, but fetching starts at shard 1 and fails at 2, so the error carries
  // a name the caller did not ask for.
  auto missing = resolve_model_path(hub_source("llama-tiny-split-missing", "llama-tiny-00003-of-00003.gguf"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("HF download failed: llama-tiny-00002-of-00003.gguf: "))
      << missing.error().message();
  EXPECT_EQ(gets(), (std::vector<std::string>{"ovra-gguf/llama-tiny-split-missing/main/llama-tiny-00001-of-00003.gguf",
                                              "ovra-gguf/llama-tiny-split-missing/main/llama-tiny-00002-of-00003.gguf"}));
  EXPECT_TRUE(std::filesystem::exists(ovra::model::hub::cache_file_path(cache.path, "ovra-gguf/llama-tiny-split-missing", "main") /
                                      "llama-tiny-00001-of-00003.gguf"));
}

// Linux lists the mappings of the running process in this file, with the path at the end of the
// line. The path is resolved first, since the kernel shows the real file and not a link to it. If
// the list cannot be opened, the answer is false.
bool mapped(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string canonical = std::filesystem::canonical(file).string();
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(canonical)) return true;
  return false;
}

// The notices of the open steps, without the hub's download lines.
std::vector<std::string> own_notices(const ovra::testing::ScopedHostHooks& hooks) {
  std::vector<std::string> out;
  // The underscore matters: the prefix matches the tags "[llamacpp_generate]" and
  // "[llamacpp_embeddings]" but not a plain "[llamacpp]".
  for (auto& n : hooks.notices())
    if (n.starts_with("[llamacpp_")) out.push_back(n);
  return out;
}

TEST_F(GgufSource, OpenNotices) {
  // The first argument is the tag that appears in brackets in the notices. The result is kept in a
  // variable because the mapping checked further down lasts only as long as the model.
  auto loaded = open_gguf_model("llamacpp_embeddings", hub_source("llama-tiny", "llama-tiny.gguf"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto snapshot = ovra::model::hub::cache_file_path(cache.path, "ovra-gguf/llama-tiny", "main");
  EXPECT_EQ(own_notices(hooks),
            (std::vector<std::string>{"[llamacpp_embeddings] loading ovra-gguf/llama-tiny/llama-tiny.gguf (rev main) -> " +
                                          snapshot.string(),
                                      "[llamacpp_embeddings] mmap llama-tiny.gguf"}));
  // llama.cpp maps the file rather than reading it into memory of its own.
  EXPECT_TRUE(mapped(snapshot / "llama-tiny.gguf"));

  // A local path: the mmap notice alone; a name that is not UTF-8 shows as the stand-in.
  hooks.clear();
  // The byte 0xff never occurs in UTF-8, so the file exists and can be opened, but its name cannot
  // be passed on as text.
  const std::filesystem::path odd = cache.path / "m\xff.gguf";
  std::filesystem::copy_file(GGUF / "llama-tiny/main/llama-tiny.gguf", odd);
  LlamaCppModelSource local = hub_source("llama-tiny", "llama-tiny.gguf");
  local.local_path = odd.string();
  auto second = open_gguf_model("llamacpp_generate", local);
  // The list is unfiltered, so this also shows that nothing was downloaded although a hub source
  // is set. The notice comes before the path is refused, which is why it appears for a failed
  // open.
  EXPECT_EQ(hooks.notices(), std::vector<std::string>{"[llamacpp_generate] mmap model.gguf"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "failed to load model: path is not valid UTF-8: " + LlamaCppError::quoted(odd));

  // A file with the magic that llama.cpp cannot load, found so by the probe: llama.cpp's own line.
  hooks.clear();
  // This file passes the magic check, as the single-file test shows, so the failure has to come
  // from llama.cpp itself.
  LlamaCppModelSource header;
  header.local_path = (GGUF / "names/main/m-00001-of-00001.gguf").string();
  auto third = open_gguf_model("llamacpp_embeddings", header);
  ASSERT_FALSE(third);
  // The architecture between the single quotes is empty, and the path follows in double quotes.
  // Taking llama.cpp's own line gives the cause instead of a bare statement that loading failed.
  EXPECT_EQ(third.error().message(), "failed to load model: error loading model: unknown model architecture: '': \"" +
                                         *header.local_path + "\"");
}

}  // namespace

namespace {

// The architecture that chat-format detection reads, from the files' metadata.
TEST_F(GgufSource, Architecture) {
  // Two files with different architectures show that the value is read from the file and is not a
  // fixed answer.
  for (const auto& [file, arch] : {std::pair{"bert-tiny/main/bert-tiny.gguf", "bert"},
                                   std::pair{"llama-tiny/main/llama-tiny.gguf", "llama"}}) {
    LlamaCppModelSource local;
    local.local_path = (GGUF / file).string();
    auto loaded = open_gguf_model("llamacpp_generate", local);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(model_architecture(*loaded->model), arch);
  }
}

}  // namespace
