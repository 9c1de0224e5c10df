// The BERT encoder against transformers on the tiny random models of the fixture hub, one per
// activation: the vectors, the configuration checks, and the batches the adapter must survive.
#include "model/adapter/bert/bert_local.hpp"

#include "common/json/text.hpp"
#include "runtime/crypto/fips_context.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "runtime/threading/library_threads.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "test/peers/fixture_hub.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

using namespace ovra::model;
using ovra::testing::FixtureHub;

namespace {

const std::filesystem::path FIXTURES(OVRA_TEST_LOCAL_FIXTURES);

ovra::json::Value read_json(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto v = ovra::json::parse(std::move(s).str());
  EXPECT_TRUE(v) << p;
  return v ? std::move(*v) : ovra::json::Value();
}

std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

float max_diff(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return INFINITY;
  float d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

class BertLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ovra::runtime::crypto_lib::lib_ctx()) {
      ASSERT_TRUE(ovra::runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG));
    }
  }
  ModelResult<std::unique_ptr<BertLocalAdapter>> load(const std::string& repo) {
    ovra::json::Value options = {{"model", repo}, {"revision", "main"}, {"cache_dir", cache.path.string()}};
    return BertLocalAdapter::create(Model{"m", "bert_local", std::move(options)});
  }
  ovra::testing::ScopedHostHooks hooks;
  FixtureHub hub{FIXTURES / "hub"};
  ovra::testing::EnvVar endpoint{"HF_ENDPOINT", hub.url().c_str()};
  ovra::testing::TempDir cache;
};

// Per activation: one text, a batch of equal lengths and a batch of mixed lengths, pooled over the
// attention mask as the reference pools: every text the same as alone, its padding taking no part.
// Both with the fused operations and with ggml's own.
TEST_F(BertLocal, VectorsMatchTransformers) {
  const auto ref = read_json(FIXTURES / "reference/bert_embed.json");
  struct BlasBack {
    ~BlasBack() { tensor::set_fused_ops(true); }
  } blas_back;
  for (bool blas : {true, false}) {
    for (const auto& [repo, vectors] : ref.at("models").items()) {
      tensor::set_fused_ops(blas);
      SCOPED_TRACE(blas ? "fused operations" : "ggml operations");
      SCOPED_TRACE(repo);
      auto a = load(repo);
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(*(*a)->dims(), 32u);
      for (const auto& [name, texts_json] : ref.at("batches").items()) {
        SCOPED_TRACE(name);
        const auto texts = texts_json.get<std::vector<std::string>>();
        auto got = (*a)->encode_batch(views(texts));
        ASSERT_TRUE(got) << got.error().message();
        const auto want = vectors.at(name).get<std::vector<Embedding>>();
        ASSERT_EQ(got->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_LT(max_diff((*got)[i], want[i]), 1e-4f) << "text " << i;
          auto alone = (*a)->encode_batch(std::vector<std::string_view>{texts[i]});
          ASSERT_TRUE(alone);
          EXPECT_LT(max_diff((*alone)[0], (*got)[i]), 1e-5f) << "text " << i;
        }
        auto query = (*a)->encode_query_batch(views(texts));
        ASSERT_TRUE(query);
        EXPECT_EQ(*query, *got);
      }
    }
  }
}

TEST_F(BertLocal, OldWeightNamesGiveTheSameVectors) {
  auto a = load("ovra-fixtures/bert-tiny");
  auto b = load("ovra-fixtures/bert-tiny-old-names");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  const std::string_view texts[] = {"a query", "the model loads the weights"};
  auto va = (*a)->encode_batch(texts);
  auto vb = (*b)->encode_batch(texts);
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(*va, *vb);
}

TEST_F(BertLocal, OverlongTextFailsAndTheAdapterStaysUsable) {
  auto a = load("ovra-fixtures/bert-tiny");
  ASSERT_TRUE(a) << a.error().message();
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "model vector ";
  const std::string_view batch[] = {"short text", long_text};
  auto bad = (*a)->encode_batch(batch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ModelError::Kind::TensorError) << bad.error().message();
  auto empty = (*a)->encode_batch({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE((*a)->validate());
}

// A batch large enough to be shared among threads in groups of texts: every text gets the vector it
// gets alone, in its place, with the fused operations and with ggml's own; a cancel while the groups
// run ends the batch with the cancel, and the next batch gives the same vectors again.
TEST_F(BertLocal, ABatchSharedAmongThreadsGivesEachTextItsOwnVector) {
  struct Back {
    ~Back() {
      tensor::set_fused_ops(true);
      ovra::runtime::threading::set_effective_thread_limit(0);
    }
  } back;
  ovra::runtime::threading::set_effective_thread_limit(4);
  auto a = load("ovra-fixtures/bert-tiny");
  ASSERT_TRUE(a) << a.error().message();
  std::vector<std::string> texts;
  for (int i = 0; i < 96; ++i) {
    std::string t = "text " + std::to_string(i);
    for (int j = 0; j < i % 7; ++j) t += " the model loads the weights";
    texts.push_back(std::move(t));
  }
  for (bool fused : {true, false}) {
    tensor::set_fused_ops(fused);
    SCOPED_TRACE(fused ? "fused operations" : "ggml operations");
    auto got = (*a)->encode_batch(views(texts));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto alone = (*a)->encode_batch(std::vector<std::string_view>{texts[i]});
      ASSERT_TRUE(alone) << alone.error().message();
      EXPECT_LT(max_diff((*alone)[0], (*got)[i]), 1e-5f) << "text " << i;
    }
    std::atomic<int> asked{0};
    hooks.is_canceled = [&] { return ++asked >= 40; };
    auto canceled = (*a)->encode_batch(views(texts));
    hooks.is_canceled = [] { return false; };
    ASSERT_FALSE(canceled);
    EXPECT_NE(canceled.error().message().find("canceled"), std::string::npos) << canceled.error().message();
    auto again = (*a)->encode_batch(views(texts));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *got);
  }
}

// A cancel while the graph runs stops it with an error; OpenBLAS gets its thread budget back, and
// the next batch gives the same vectors as before.
TEST_F(BertLocal, CancelMidwayStopsTheBatchAndTheAdapterGoesOn) {
  auto a = load("ovra-fixtures/bert-tiny");
  ASSERT_TRUE(a) << a.error().message();
  const std::string_view texts[] = {"a query", "the model loads the weights"};
  auto before = (*a)->encode_batch(texts);
  ASSERT_TRUE(before) << before.error().message();
  ovra::runtime::threading::store_mkl_threads(3);
  ovra::runtime::threading::apply_blas_threads();
  auto blas_threads = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  std::atomic<int> asked{0};
  // The graph asks between operations; the tenth question falls inside the layers.
  hooks.is_canceled = [&] { return ++asked >= 10; };
  auto canceled = (*a)->encode_batch(texts);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind(), ModelError::Kind::TensorError);
  EXPECT_NE(canceled.error().message().find("canceled"), std::string::npos) << canceled.error().message();
  EXPECT_GE(asked.load(), 10);
  if (tensor::fused_ops_available()) {
    ASSERT_NE(blas_threads, nullptr);
    EXPECT_EQ(blas_threads(), 3);
  }
  hooks.is_canceled = [] { return false; };
  auto after = (*a)->encode_batch(texts);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, *before);
}

// The configuration as the load reads it: the hidden size, the position embedding and the
// activation.
TEST(BertShape, ConfigurationTable) {
  const std::string requires_hidden = "model requires hidden_size";
  struct Case {
    const char* config;
    bool ok;
    ModelError::Kind kind;
  };
  const Case cases[] = {
      {R"({"hidden_size":32,"num_attention_heads":2})", true, {}},
      {R"({"hidden_size":32.0,"num_attention_heads":2})", true, {}},
      {R"({"num_attention_heads":2})", false, ModelError::Kind::Any},
      {R"({"hidden_size":-32})", false, ModelError::Kind::Any},
      {R"({"hidden_size":32.5})", false, ModelError::Kind::Any},
      {R"({"hidden_size":"32"})", false, ModelError::Kind::Any},
      {R"({"hidden_size":null})", false, ModelError::Kind::Any},
      {R"([{"hidden_size":32}])", false, ModelError::Kind::Any},
      {R"("hidden_size")", false, ModelError::Kind::Any},
      {R"({"hidden_size":32,"num_attention_heads":2,"position_embedding_type":"relative_key"})", false,
       ModelError::Kind::TensorError},
      {R"({"hidden_size":32,"num_attention_heads":2,"hidden_act":"swish"})", false, ModelError::Kind::TensorError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto v = ovra::json::parse(c.config);
    ASSERT_TRUE(v);
    auto shape = tensor::BertShape::from_config(*v);
    ASSERT_EQ(shape.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(shape->hidden_size, 32u);
      continue;
    }
    EXPECT_EQ(shape.error().kind(), c.kind) << shape.error().message();
    if (c.kind != ModelError::Kind::TensorError) {
      EXPECT_EQ(shape.error().message(), requires_hidden);
    }
  }
  for (auto [act, want] : {std::pair{"gelu", tensor::Activation::GeluErf},
                           std::pair{"gelu_new", tensor::Activation::GeluTanh},
                           std::pair{"gelu_pytorch_tanh", tensor::Activation::GeluTanh},
                           std::pair{"relu", tensor::Activation::Relu}}) {
    ovra::json::Value c = {{"hidden_size", 8}, {"num_attention_heads", 2}, {"hidden_act", act}};
    auto shape = tensor::BertShape::from_config(c);
    ASSERT_TRUE(shape) << act;
    EXPECT_EQ(shape->hidden_act, want) << act;
  }
}

}  // namespace
