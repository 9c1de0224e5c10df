// The T5 adapter against transformers on the tiny random T5s of the fixture hub (relu with a tied
// head, gated-gelu with its own lm_head): encoder vectors, greedy token ids with and without the
// repeat penalty, the cache against a full recompute, sampling settings and the refusals.
#include "model/adapter/t5/t5_local.hpp"

#include "model/tests/support/local_hub.hpp"

#include <gtest/gtest.h>

using namespace ovra::model;
using ovra::testing::LOCAL_FIXTURES;
using ovra::testing::max_abs_diff;
using ovra::testing::read_json_file;

namespace {

class T5Local : public ovra::testing::LocalHubTest {
 protected:
  ModelResult<std::unique_ptr<T5LocalAdapter>> load(const std::string& repo, ovra::json::Value extra = {}) {
    ovra::json::Value options = hub_options(repo);
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) options[k] = v;
    return T5LocalAdapter::create(Model{"m", "t5_local", std::move(options)});
  }
  const ovra::json::Value ref = read_json_file(LOCAL_FIXTURES / "reference/t5.json");
};

// Each text alone, mean over its tokens then L2: as transformers' encoder gives it, and the same
// inside a batch as alone.
TEST_F(T5Local, EncoderVectorsMatchTransformers) {
  for (const auto& [repo, want] : ref.at("models").items()) {
    SCOPED_TRACE(repo);
    auto a = load(repo);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*(*a)->dims(), 32u);
    for (const auto& [name, texts_json] : ref.at("texts").items()) {
      SCOPED_TRACE(name);
      const auto texts = texts_json.get<std::vector<std::string>>();
      const std::vector<std::string_view> views(texts.begin(), texts.end());
      auto got = (*a)->encode_batch(views);
      ASSERT_TRUE(got) << got.error().message();
      const auto vectors = want.at("vectors").at(name).get<std::vector<Embedding>>();
      ASSERT_EQ(got->size(), vectors.size());
      for (std::size_t i = 0; i < vectors.size(); ++i) {
        EXPECT_LT(max_abs_diff((*got)[i], vectors[i]), 1e-4f) << "text " << i;
        auto alone = (*a)->encode_batch(std::vector<std::string_view>{texts[i]});
        ASSERT_TRUE(alone);
        EXPECT_EQ((*alone)[0], (*got)[i]) << "text " << i;
      }
    }
    auto none = (*a)->encode_batch({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(static_cast<const TextEncoderAdapter&>(**a).validate());
  }
}

// Greedy decoding for max_tokens 0, 1 and 20, penalties 1.0, 1.1 and a strong one over a short
// window, against the reference loop; the texts after the token-text rule too.
TEST_F(T5Local, GreedyTokensMatchTheReferenceLoop) {
  for (const auto& [repo, want] : ref.at("models").items()) {
    SCOPED_TRACE(repo);
    // A random model rarely says its end: the probe of validate stops at these.
    auto a = load(repo, {{"max_tokens", 20}});
    ASSERT_TRUE(a) << a.error().message();
    for (const auto& run : want.at("greedy")) {
      const auto prompt = run.at("prompt").get<std::string>();
      SCOPED_TRACE(run.dump());
      InferenceConfig s = (*a)->inference();
      s.max_tokens = run.at("max_tokens").get<std::uint64_t>();
      s.repeat_penalty = run.at("penalty").get<float>();
      s.repeat_last_n = run.at("last_n").get<std::uint64_t>();
      auto g = (*a)->generate(prompt, s);
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(g->ids, run.at("ids").get<std::vector<std::uint32_t>>());
      EXPECT_EQ(g->text, run.at("text").get<std::string>());
      EXPECT_LE(g->ids.size(), *s.max_tokens);
    }
    EXPECT_TRUE(static_cast<const LanguageAdapter&>(**a).validate());
  }
}

// The cache gives what a full recompute gives; without decoder_start_token_id decoding starts
// from the pad id (5 in that fixture).
TEST_F(T5Local, CacheAndStartToken) {
  auto cached = load("ovra-fixtures/t5-relu");
  auto full = load("ovra-fixtures/t5-relu-nocache");
  auto nostart = load("ovra-fixtures/t5-relu-nostart");
  ASSERT_TRUE(cached && full && nostart);
  EXPECT_FALSE((*full)->shape().use_cache);
  for (const auto& prompt : ref.at("prompts").get<std::vector<std::string>>()) {
    for (float penalty : {1.0f, 5.0f}) {
      InferenceConfig s = (*cached)->inference();
      s.max_tokens = 20;
      s.repeat_penalty = penalty;
      s.repeat_last_n = 3;
      auto a = (*cached)->generate(prompt, s);
      auto b = (*full)->generate(prompt, s);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->ids, b->ids) << prompt << " " << penalty;
    }
  }
  const auto& want = ref.at("nostart");
  InferenceConfig s = (*nostart)->inference();
  s.max_tokens = 20;
  auto g = (*nostart)->generate(want.at("prompt").get<std::string>(), s);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->ids, want.at("ids").get<std::vector<std::uint32_t>>());
}

TEST_F(T5Local, SamplingSettings) {
  auto a = load("ovra-fixtures/t5-gated-gelu", {{"max_tokens", 12}});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->inference().top_p, 0.9);
  EXPECT_EQ((*a)->inference().max_tokens, 12u);
  const std::string_view prompts[] = {"tool call", "the model loads"};
  auto run = [&](std::optional<double> t, std::optional<std::uint64_t> seed) {
    InferenceConfig c;
    c.temperature = t;
    c.seed = seed;
    c.top_p = 1.0;
    auto r = (*a)->perform_batch(prompts, &c);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<std::string>{};
  };
  // Same seed, same texts; temperature 0 is greedy whatever the seed.
  EXPECT_EQ(run(1.5, 7), run(1.5, 7));
  EXPECT_EQ(run(0.0, 7), run(0.0, 8));
  auto greedy = (*a)->perform_batch(prompts, nullptr);
  ASSERT_TRUE(greedy);
  EXPECT_EQ(run(0.0, 7), *greedy);
  // Different seeds draw differently somewhere over a few tries at a high temperature.
  bool differs = false;
  for (std::uint64_t seed = 1; seed < 6 && !differs; ++seed) differs = run(3.0, seed) != run(3.0, seed + 100);
  EXPECT_TRUE(differs);
  // A call that sets only the temperature keeps the adapter's max_tokens of 12.
  InferenceConfig only_t;
  only_t.temperature = 2.0;
  const std::string_view one[] = {"tool call"};
  auto settings = InferenceConfig(only_t).with_defaults((*a)->inference());
  auto g = (*a)->generate(one[0], settings);
  ASSERT_TRUE(g);
  EXPECT_LE(g->ids.size(), 12u);
  EXPECT_EQ(settings.top_p, 0.9);
  auto empty = (*a)->perform_batch({}, &only_t);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(T5Local, ToolsAreRefusedBeforeAnyModelWork) {
  const std::string refusal =
      "provider 't5_local' does not support tools (only llamacpp_generate does today)";
  auto tools = ovra::json::parse(R"([{"type": "function", "function": {"name": "f", "parameters": {}}}])");
  ASSERT_TRUE(tools);
  auto in_options = load("ovra-fixtures/t5-relu", {{"tools", *tools}});
  ASSERT_TRUE(in_options) << in_options.error().message();
  auto plain = load("ovra-fixtures/t5-relu");
  ASSERT_TRUE(plain);
  InferenceConfig call;
  call.tools = ovra::json::from_value<std::vector<ToolDef>>(*tools).value();
  // The weights are gone: any model work would fail differently.
  std::filesystem::remove_all(cache.path);
  const std::string_view prompts[] = {"x"};
  for (auto* r : {&in_options, &plain}) {
    auto got = (**r)->perform_batch(prompts, r == &plain ? &call : nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), refusal);
  }
  auto empty = (*in_options)->perform_batch({}, nullptr);
  ASSERT_FALSE(empty);
  // With the weights gone, a call fails as a tensor error, not a crash.
  auto gone = (*plain)->perform_batch(prompts, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ModelError::Kind::TensorError) << gone.error().message();
}

// "config.json" as the load reads it.
TEST(T5Shape, ConfigurationTable) {
  const std::string base = R"("vocab_size":10,"d_model":8,"d_kv":4,"d_ff":16,"num_layers":1,"num_heads":2)";
  struct Case {
    std::string config;
    bool ok;
    ModelError::Kind kind;
  };
  const Case cases[] = {
      {"{" + base + "}", true, {}},
      {"{" + base + R"(,"feed_forward_proj":"gated-silu","other":[1])" + "}", true, {}},
      {R"({"vocab_size":10,"d_model":8,"d_kv":4,"d_ff":16,"num_layers":1})", false,
       ModelError::Kind::JsonError},
      {R"({"vocab_size":10,"d_model":"8","d_kv":4,"d_ff":16,"num_layers":1,"num_heads":2})", false,
       ModelError::Kind::JsonError},
      {"{" + base + R"(,"use_cache":"yes")" + "}", false, ModelError::Kind::JsonError},
      {"{" + base + R"(,"feed_forward_proj":"gated-swish")" + "}", false, ModelError::Kind::JsonError},
      {R"({"vocab_size":10,"d_model":8,"d_kv":4,"d_ff":16,"num_layers":1,"num_heads":0})", false,
       ModelError::Kind::TensorError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto v = ovra::json::parse(c.config);
    ASSERT_TRUE(v);
    auto shape = tensor::T5Shape::from_config(*v);
    ASSERT_EQ(shape.has_value(), c.ok) << (shape ? "" : shape.error().message());
    if (!c.ok) {
      EXPECT_EQ(shape.error().kind(), c.kind);
    }
  }
  auto v = ovra::json::parse("{" + base + "}");
  auto s = tensor::T5Shape::from_config(*v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->decoder_layers(), 1u);
  EXPECT_EQ(s->relative_attention_num_buckets, 32u);
  EXPECT_EQ(s->start_token(), 0u);
  EXPECT_TRUE(s->tie_word_embeddings && s->use_cache);
}

// Buckets as transformers computes them for 8 buckets and distance 20.
TEST(T5Bucket, Table) {
  struct Case {
    std::int64_t relative;
    bool bidirectional;
    std::size_t bucket;
  };
  for (auto c : {Case{0, true, 0}, Case{1, true, 5}, Case{-1, true, 1}, Case{-2, true, 2}, Case{-5, true, 2},
                 Case{-100, true, 3}, Case{3, true, 6}, Case{0, false, 0}, Case{5, false, 0},
                 Case{-3, false, 3}, Case{-4, false, 4}, Case{-9, false, 6}, Case{-100, false, 7}}) {
    EXPECT_EQ(tensor::t5_relative_bucket(c.relative, c.bidirectional, 8, 20), c.bucket)
        << c.relative << " " << c.bidirectional;
  }
  // A max distance no larger than the exact range divides by the logarithm of 1: the far keys take
  // the last bucket rather than an integer made of an infinity.
  EXPECT_EQ(tensor::t5_relative_bucket(-100, false, 8, 4), 7u);
  EXPECT_EQ(tensor::t5_relative_bucket(100, true, 8, 2), 7u);
}

}  // namespace

namespace {

// Ids the embedding has no row for fail as tensor errors before any graph is built.
TEST(T5Model, IdsOutsideTheVocabulary) {
  const auto dir = LOCAL_FIXTURES / "hub/ovra-fixtures/t5-relu/main";
  auto shape = tensor::T5Shape::from_config(read_json_file(dir / "config.json"));
  ASSERT_TRUE(shape) << shape.error().message();
  ASSERT_TRUE(tensor::ensure_ggml_runtime());
  auto file = tensor::SafetensorsFile::open(dir / "model.safetensors");
  ASSERT_TRUE(file);
  auto weights = tensor::WeightStore::load(std::move(*file));
  ASSERT_TRUE(weights);
  auto model = tensor::T5Model::create(*shape, std::move(*weights), true);
  ASSERT_TRUE(model) << model.error().message();
  const auto vocab = static_cast<std::int32_t>(shape->vocab_size);
  const std::int32_t good[] = {3, 4, 1};
  for (std::vector<std::int32_t> ids : {std::vector<std::int32_t>{3, vocab, 1}, {-1}, {}}) {
    auto encoded = model->encode(ids);
    EXPECT_FALSE(encoded);
  }
  auto state = model->start(good);
  ASSERT_TRUE(state) << state.error().message();
  const std::int32_t bad[] = {vocab};
  auto logits = model->step(bad, *state);
  ASSERT_FALSE(logits);
  EXPECT_NE(logits.error().message().find("outside the vocabulary"), std::string::npos)
      << logits.error().message();
  const std::int32_t start[] = {0};
  auto ok = model->step(start, *state);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), shape->vocab_size);
}

}  // namespace
