// The Llama generation adapter against transformers on the tiny random Llamas of the fixture hub:
// logits, greedy and penalised ids, the prompt text, stopping, decoding, and the settings.
#include "model/adapter/llama/llama_instruct_local.hpp"

#include "common/json/text.hpp"
#include "runtime/crypto/fips_context.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "test/peers/fixture_hub.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace ovra::model;
using ovra::testing::FixtureHub;

namespace {

const std::filesystem::path FIXTURES(OVRA_TEST_LOCAL_FIXTURES);
const std::string BASE = "ovra-fixtures/llama2-tiny";

ovra::json::Value read_json(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto v = ovra::json::parse(std::move(s).str());
  EXPECT_TRUE(v) << p;
  return v ? std::move(*v) : ovra::json::Value();
}

InferenceConfig settings(const ovra::json::Value& v) {
  auto c = ovra::json::from_value<InferenceConfig>(v);
  EXPECT_TRUE(c) << c.error().what();
  return c ? *c : InferenceConfig{};
}

std::optional<std::string> system_of(const ovra::json::Value& c) {
  if (c.at("system").is_null()) return std::nullopt;
  return c.at("system").get<std::string>();
}

class LlamaLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ovra::runtime::crypto_lib::lib_ctx()) {
      ASSERT_TRUE(ovra::runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG));
    }
  }
  ModelResult<std::unique_ptr<LlamaInstructLocalAdapter>> load(const std::string& repo,
                                                               ovra::json::Value extra = ovra::json::Value::object()) {
    ovra::json::Value options = {{"model", repo}, {"revision", "main"}, {"cache_dir", cache.path.string()}};
    for (auto& [k, v] : extra.items()) options[k] = v;
    return LlamaInstructLocalAdapter::create(Model{"m", "llama_instruct_local", std::move(options)});
  }
  std::unique_ptr<LlamaInstructLocalAdapter> must_load(const std::string& repo,
                                                       ovra::json::Value extra = ovra::json::Value::object()) {
    auto a = load(repo, std::move(extra));
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }
  ovra::testing::ScopedHostHooks hooks;
  FixtureHub hub{FIXTURES / "hub"};
  ovra::testing::EnvVar endpoint{"HF_ENDPOINT", hub.url().c_str()};
  ovra::testing::TempDir cache;
};

// Per model (tied and untied heads, with and without Llama 3 rope scaling, a stop-token variant and
// a lower-casing tokenizer) and per prompt (with and without a system prompt): the prompt text and
// ids, the first step's logits, 32 greedy ids and the answer, and 32 ids under a penalty window.
// The same ids come without the cache, and with flash attention asked for.
TEST_F(LlamaLocal, GenerationMatchesTransformers) {
  const auto ref = read_json(FIXTURES / "reference/llama_generate.json");
  const ovra::json::Value greedy = {{"temperature", 0.0}, {"repeat_penalty", 1.0}, {"max_tokens", 32}};
  const ovra::json::Value penalised = {{"temperature", 0.0}, {"repeat_penalty", 1.2}, {"repeat_last_n", 32},
                                       {"max_tokens", 32}};
  for (const auto& [repo, cases] : ref.at("models").items()) {
    SCOPED_TRACE(repo);
    auto cached = must_load(repo);
    auto uncached = must_load(repo, {{"use_kv_cache", false}, {"use_flash_attention", true}});
    ASSERT_TRUE(cached && uncached);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.at("prompt").get<std::string>());
      const auto system = system_of(c);
      const std::string prompt = c.at("prompt").get<std::string>();
      EXPECT_EQ(LlamaInstructLocalAdapter::prompt_text(prompt, system), c.at("text").get<std::string>());

      auto ids = c.at("ids").get<std::vector<std::int32_t>>();
      tensor::LlamaKvCache kv;
      auto logits = cached->decoder().step(ids, kv);
      ASSERT_TRUE(logits) << logits.error().message();
      const auto want = c.at("logits").get<std::vector<float>>();
      ASSERT_EQ(logits->size(), want.size());
      float scale = 0, diff = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        scale = std::max(scale, std::abs(want[i]));
        diff = std::max(diff, std::abs((*logits)[i] - want[i]));
      }
      EXPECT_LE(diff, 1e-4f * scale);

      for (const auto& [name, config, key] :
           {std::tuple{"greedy", greedy, "greedy"}, std::tuple{"penalised", penalised, "penalized"}}) {
        SCOPED_TRACE(name);
        auto s = settings(config);
        s.system_prompt = system;
        for (const auto* a : {cached.get(), uncached.get()}) {
          auto g = a->generate(prompt, &s);
          ASSERT_TRUE(g) << g.error().message();
          EXPECT_EQ(std::vector<std::int32_t>(g->prompt_ids.begin(), g->prompt_ids.end()), ids);
          EXPECT_EQ(g->generated, c.at(key).get<std::vector<std::uint32_t>>());
          if (std::string_view(key) == "greedy") {
            EXPECT_EQ(g->answer, c.at("greedy_answer").get<std::string>());
          }
        }
      }
    }
  }
}

TEST_F(LlamaLocal, PromptTextIsByteExact) {
  EXPECT_EQ(LlamaInstructLocalAdapter::prompt_text("Hi there", std::nullopt), "<|user|>\nHi there\n<|assistant|>\n");
  EXPECT_EQ(LlamaInstructLocalAdapter::prompt_text(" two\nlines ", std::string("Be brief.")),
            "<|system|>\nBe brief.\n<|user|>\n two\nlines \n<|assistant|>\n");
}

// "</s>" ends generation whatever "config.json" lists as end of sequence; without it the token
// limit does. The prompt comes off the answer only when decoding gives it back unchanged.
TEST_F(LlamaLocal, StoppingAndDecoding) {
  const std::string prompt = "Explain the model cache.";
  const auto greedy = settings({{"temperature", 0.0}, {"repeat_penalty", 1.0}, {"max_tokens", 32}});
  {
    auto a = must_load(BASE + "-stop");
    ASSERT_TRUE(a);
    auto g = a->generate(prompt, &greedy);
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_GE(g->generated.size(), 2u);
    EXPECT_LT(g->generated.size(), 32u);
    EXPECT_EQ(g->generated.back(), a->tokenizer().token_to_id("</s>"));
    // The id the configuration names as end of sequence came first and did not stop it.
    const auto config = read_json(FIXTURES / "hub" / (BASE + "-stop") / "main/config.json");
    EXPECT_EQ(config.at("eos_token_id").at(0).get<std::uint32_t>(), g->generated[g->generated.size() - 2]);
  }
  {
    auto a = must_load("ovra-fixtures/llama-tiny");  // a byte-level tokenizer without "</s>"
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->tokenizer().token_to_id("</s>"));
    auto g = a->generate(prompt, &greedy);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->generated.size(), 32u);
  }
  const auto none = settings({{"max_tokens", 0}});
  struct Case {
    std::string repo;
    std::string answer;
  } cases[] = {{BASE, ""}, {BASE + "-lower", "<|user|>\nexplain the model cache.\n<|assistant|>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    auto a = must_load(c.repo);
    ASSERT_TRUE(a);
    auto g = a->generate(prompt, &none);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_TRUE(g->generated.empty());
    EXPECT_EQ(g->answer, c.answer);
  }
}

TEST_F(LlamaLocal, Settings) {
  auto a = must_load(BASE);
  ASSERT_TRUE(a);
  const std::string_view prompt = "What is a vector index?";
  // Without max_tokens anywhere, sample_len's 64.
  auto g = a->generate(prompt, nullptr);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->generated.size(), 64u);
  // Only a temperature: the adapter's top_p, seed and penalty stand, so the run repeats itself and
  // equals one that spells them out; another seed draws otherwise.
  const auto warm = settings({{"temperature", 1.0}, {"max_tokens", 24}});
  const auto spelled = settings({{"temperature", 1.0}, {"max_tokens", 24}, {"top_p", 0.9},
                                 {"seed", 1599222198345926291ULL}, {"repeat_penalty", 1.2}, {"repeat_last_n", 32}});
  const auto reseeded = settings({{"temperature", 1.0}, {"max_tokens", 24}, {"seed", 7}});
  auto first = a->generate(prompt, &warm);
  auto again = a->generate(prompt, &warm);
  auto explicit_run = a->generate(prompt, &spelled);
  auto other = a->generate(prompt, &reseeded);
  ASSERT_TRUE(first && again && explicit_run && other);
  EXPECT_EQ(first->generated, again->generated);
  EXPECT_EQ(first->generated, explicit_run->generated);
  EXPECT_NE(first->generated, other->generated);
  // Settings stored with the model stand under the call's.
  auto stored = must_load(BASE, {{"max_tokens", 3}, {"temperature", 0.0}});
  ASSERT_TRUE(stored);
  auto three = stored->generate(prompt, nullptr);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->generated.size(), 3u);
  auto batch = a->perform_batch({}, nullptr);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
}

TEST_F(LlamaLocal, ToolsAndBadInputsFail) {
  const ovra::json::Value tool = ovra::json::Value::array(
      {{{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", ovra::json::Value::object()}}}}});
  const std::string_view prompts[] = {"hello"};
  auto a = must_load(BASE);
  ASSERT_TRUE(a);
  const auto with_tools = settings({{"tools", tool}});
  auto refused = a->perform_batch(prompts, &with_tools);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "provider 'llama_instruct_local' does not support tools (only llamacpp_generate does today)");
  auto stored = must_load(BASE, {{"tools", tool}});
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->perform_batch(prompts, nullptr));

  // Past the 128 positions: a tensor error before the step, and the adapter still answers.
  const auto long_run = settings({{"max_tokens", 200}, {"temperature", 0.0}});
  auto overlong = a->perform_batch(prompts, &long_run);
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().kind(), ModelError::Kind::TensorError) << overlong.error().message();
  EXPECT_NE(overlong.error().message().find("max_position_embeddings"), std::string::npos);
  EXPECT_TRUE(a->validate());

  auto missing = load(BASE + "-no-max-positions");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ModelError::Kind::JsonError);
  EXPECT_EQ(missing.error().message(), "missing field `max_position_embeddings`");
}

}  // namespace
