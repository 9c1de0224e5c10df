// The llama.cpp embeddings adapter on the tiny GGUF models of the fixtures: the context length, the
// pooling choices, normalisation, and failures that end the batch.
#include "model/adapter/llamacpp/embeddings.hpp"

#include "model/assembler/model_assembler.hpp"
#include "model/embedding/math.hpp"
#include "runtime/tests/support/host_hooks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <format>

using namespace ovra::model;
using ovra::adapter::llamacpp::LlamaCppEmbeddingAdapter;

namespace {

const std::filesystem::path GGUF = std::filesystem::path(OVRA_TEST_LOCAL_FIXTURES) / "hub/ovra-gguf";
const std::string BERT = (GGUF / "bert-tiny/main/bert-tiny.gguf").string();
const std::string LLAMA = (GGUF / "llama-tiny/main/llama-tiny.gguf").string();

class LlamaCppEmbeddings : public ::testing::Test {
 protected:
  std::unique_ptr<TextEncoderAdapter> load(const std::string& path, ovra::json::Value options = ovra::json::Value::object()) {
    options["local_path"] = path;
    // The BERT fixture was trained on 64 positions; the default of 2048 is refused by its first batch.
    if (!options.contains("n_ctx")) options["n_ctx"] = 64;
    auto a = ModelAssembler::get_text_encoder_adapter(Model{"m", "llamacpp_embeddings", std::move(options)});
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }
  ovra::testing::ScopedHostHooks hooks;
};

float norm(const Embedding& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return static_cast<float>(std::sqrt(s));
}

float max_diff(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return INFINITY;
  float d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? " the" : "the";
  return s;
}

// The encoder (BERT, pooled by its metadata) and the decoder (Llama, pooled as asked) both give unit
// vectors of the model's width, each text the same alone as inside a batch.
TEST_F(LlamaCppEmbeddings, VectorsOfBothArchitectures) {
  for (const auto& [path, options] : {std::pair{BERT, ovra::json::Value::object()},
                                      std::pair{LLAMA, ovra::json::Value{{"pooling", "mean"}}}}) {
    SCOPED_TRACE(path);
    auto a = load(path, options);
    ASSERT_TRUE(a);
    const std::size_t width = *a->dims();
    EXPECT_EQ(width, path == BERT ? 32u : 64u);
    const std::vector<std::string_view> texts = {"the model loads", "a query", "", "the model loads"};
    auto got = a->encode_batch(texts);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), texts.size());
    for (const auto& v : *got) {
      EXPECT_EQ(v.size(), width);
      EXPECT_NEAR(norm(v), 1.0f, 1e-5f);
    }
    EXPECT_EQ((*got)[0], (*got)[3]);
    EXPECT_GT(max_diff((*got)[0], (*got)[1]), 1e-3f);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto alone = a->encode_batch(std::span(texts).subspan(i, 1));
      ASSERT_TRUE(alone);
      EXPECT_EQ(alone->front(), (*got)[i]) << "text " << i;
    }
    auto none = a->encode_batch({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(LlamaCppEmbeddings, Pooling) {
  const std::vector<std::string_view> texts = {"pooled by metadata"};
  // The BERT file says mean: omitting the choice and asking for mean agree; cls and last differ.
  auto omitted = load(BERT)->encode_batch(texts);
  auto mean = load(BERT, {{"pooling", "mean"}})->encode_batch(texts);
  auto cls = load(BERT, {{"pooling", "cls"}})->encode_batch(texts);
  auto last = load(BERT, {{"pooling", "last"}})->encode_batch(texts);
  ASSERT_TRUE(omitted && mean && cls && last);
  EXPECT_EQ(*omitted, *mean);
  EXPECT_GT(max_diff(mean->front(), cls->front()), 1e-3f);
  EXPECT_GT(max_diff(cls->front(), last->front()), 1e-3f);

  // "none", and a file without pooling metadata left to decide, produce no sentence vector.
  const std::string none_text =
      "pooling type NONE produces no sentence embedding; set \"pooling\" to mean/cls/last (or omit it to defer to GGUF "
      "metadata)";
  for (const auto& [path, options] : {std::pair{BERT, ovra::json::Value{{"pooling", "none"}}},
                                      std::pair{LLAMA, ovra::json::Value::object()}}) {
    SCOPED_TRACE(path);
    auto r = load(path, options)->encode_batch(texts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ModelError::Kind::Any);
    EXPECT_EQ(r.error().message(), none_text);
  }
}

TEST_F(LlamaCppEmbeddings, NormalizeFalseGivesTheRawVector) {
  const std::vector<std::string_view> texts = {"raw vector"};
  auto raw = load(BERT, {{"normalize", false}})->encode_batch(texts);
  auto unit = load(BERT)->encode_batch(texts);
  ASSERT_TRUE(raw && unit);
  EXPECT_GT(std::abs(norm(raw->front()) - 1.0f), 1e-2f);
  EXPECT_EQ(math::l2_normalize(raw->front()), unit->front());
}

TEST_F(LlamaCppEmbeddings, ContextLength) {
  // The tiny BERT tokenizes each "the" as one token between [CLS] and [SEP].
  auto a = load(BERT, {{"n_ctx", 16}});
  auto full = a->encode_batch(std::vector<std::string_view>{words(14)});
  ASSERT_TRUE(full) << full.error().message();
  const std::string over = words(15);
  auto r = a->encode_batch(std::vector<std::string_view>{"first", over});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "prompt is 17 tokens but n_ctx is 16; reduce prompt or increase n_ctx at model load");

  // Above the trained length (64): accepted at construction, refused by the first batch.
  auto wide = load(BERT, {{"n_ctx", 4096}});
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide->dims(), 32u);
  auto refused = wide->encode_batch(std::vector<std::string_view>{"x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "n_ctx=4096 exceeds the model's trained context window (n_ctx_train=64); set n_ctx <= 64 to avoid "
            "overrunning the positional-embedding table");
  EXPECT_TRUE(wide->encode_batch({}));

  // A hostile size: 40 MB of text fails the batch by its token count.
  const std::string huge(40u << 20, 'a');
  auto big = load(LLAMA, {{"pooling", "last"}, {"n_ctx", 128}})->encode_batch(std::vector<std::string_view>{huge});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("prompt is ")) << big.error().message();
}

TEST_F(LlamaCppEmbeddings, CancelEndsTheDecode) {
  auto a = load(LLAMA, {{"pooling", "mean"}, {"n_ctx", 128}});
  hooks.cancel = true;
  auto r = a->encode_batch(std::vector<std::string_view>{"canceled"});
  hooks.cancel = false;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to create context (n_ctx=128 too large for available memory?): "
                                              "embedding decode failed: "))
      << r.error().message();
  EXPECT_TRUE(a->encode_batch(std::vector<std::string_view>{"again"}));
}

TEST_F(LlamaCppEmbeddings, ConstructionErrors) {
  auto missing = ModelAssembler::get_text_encoder_adapter(Model{"m", "llamacpp_embeddings", {{"model", "org/m"}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "must set either local_path, or both model and model_file");
  auto bad = ModelAssembler::get_text_encoder_adapter(Model{"m", "llamacpp_embeddings", {{"n_ctx", 0}, {"local_path", BERT}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid llamacpp_embeddings config: ")) << bad.error().message();
}

}  // namespace
