// Model files holding values the graphs cannot take: a "config.json" with a negative normalisation
// epsilon, a float past the 32-bit range or a size of nothing or of billions, and weights whose shape
// overflows the tensor framework's counts. ggml ends the process on such values, so each must come
// back from the load or the first call as an error value before ggml sees it.
#include "model/adapter/bert/bert_local.hpp"
#include "model/adapter/clip/clip_local.hpp"
#include "model/adapter/llama/llama_instruct_local.hpp"
#include "model/adapter/t5/t5_local.hpp"
#include "model/tensor/bert_encoder.hpp"
#include "model/tensor/llama_decoder.hpp"
#include "model/tensor/t5_model.hpp"
#include "model/tests/support/local_hub.hpp"

#include <gtest/gtest.h>

using namespace ovra::model;
using ovra::testing::LOCAL_FIXTURES;
using ovra::testing::read_json_file;

namespace {

enum class Family { Bert, T5, Llama };

const char* repo_of(Family f) {
  switch (f) {
    case Family::Bert:
      return "ovra-fixtures/bert-tiny";
    case Family::T5:
      return "ovra-fixtures/t5-tiny";
    case Family::Llama:
      return "ovra-fixtures/llama2-tiny";
  }
  return "";
}

ovra::json::Value config_of(Family f) {
  return read_json_file(LOCAL_FIXTURES / "hub" / repo_of(f) / "main/config.json");
}

ModelResult<void> read_shape(Family f, const ovra::json::Value& config) {
  auto done = [](auto shape) -> ModelResult<void> {
    if (!shape) return std::unexpected(std::move(shape.error()));
    return {};
  };
  switch (f) {
    case Family::Bert:
      return done(tensor::BertShape::from_config(config));
    case Family::T5:
      return done(tensor::T5Shape::from_config(config));
    case Family::Llama:
      return done(tensor::LlamaShape::from_config(config, false));
  }
  return {};
}

constexpr const char* LLAMA3_SCALING =
    R"({"rope_type":"llama3","factor":8.0,"low_freq_factor":1.0,"high_freq_factor":4.0,"original_max_position_embeddings":32})";

// One value of the tiny model's configuration replaced: refused with a tensor error naming the key,
// or, for the values a real model may have, accepted.
TEST(DamagedConfig, ValuesTheGraphsCannotTakeAreRefused) {
  struct Case {
    Family family;
    std::string key;
    std::string value;
    bool accepted = false;
  };
  const Case cases[] = {
      {Family::Bert, "layer_norm_eps", "-1e-12"},
      {Family::Bert, "layer_norm_eps", "1e300"},
      {Family::Bert, "layer_norm_eps", "-1e300"},
      {Family::Bert, "vocab_size", "0"},
      {Family::Bert, "intermediate_size", "0"},
      {Family::Bert, "max_position_embeddings", "0"},
      {Family::Bert, "type_vocab_size", "0"},
      {Family::Bert, "hidden_size", "4294967296"},
      {Family::Bert, "num_hidden_layers", "4294967296"},
      {Family::Bert, "layer_norm_eps", "0", true},
      // No layers: ggml asserted on the graph's output, which then has no buffer (a mutant run's find).
      {Family::Bert, "num_hidden_layers", "0"},
      {Family::T5, "layer_norm_epsilon", "-1e-6"},
      {Family::T5, "layer_norm_epsilon", "3.5e38"},
      {Family::T5, "num_decoder_layers", "4294967296"},
      {Family::T5, "num_layers", "0"},
      {Family::T5, "layer_norm_epsilon", "1e-30", true},
      {Family::Llama, "rms_norm_eps", "-1e-5"},
      {Family::Llama, "rms_norm_eps", "1e300"},
      {Family::Llama, "rope_theta", "-10000"},
      {Family::Llama, "rope_theta", "1e300"},
      {Family::Llama, "max_position_embeddings", "4294967296"},
      {Family::Llama, "num_key_value_heads", "0"},
      {Family::Llama, "vocab_size", "4294967296"},
      {Family::Llama, "num_hidden_layers", "4294967296"},
      {Family::Llama, "num_hidden_layers", "0"},
      {Family::Llama, "rope_theta", "500000.0", true},
      {Family::Llama, "rope_scaling", LLAMA3_SCALING, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(repo_of(c.family)) + " " + c.key + " = " + c.value);
    auto config = config_of(c.family);
    auto value = ovra::json::parse(c.value);
    ASSERT_TRUE(value);
    config[c.key] = *value;
    auto read = read_shape(c.family, config);
    if (c.accepted) {
      EXPECT_TRUE(read) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ModelError::Kind::TensorError) << read.error().message();
    EXPECT_NE(read.error().message().find(c.key), std::string::npos) << read.error().message();
  }

  // Llama 3's rope scaling: every factor a finite 32-bit float above 0.
  for (const char* change : {R"({"factor":0})", R"({"factor":1e300})", R"({"high_freq_factor":1e300})",
                             R"({"low_freq_factor":-1})", R"({"original_max_position_embeddings":0})"}) {
    SCOPED_TRACE(change);
    auto config = config_of(Family::Llama);
    auto scaling = *ovra::json::parse(LLAMA3_SCALING);
    for (auto& [k, v] : ovra::json::parse(change)->items()) scaling[k] = v;
    config["rope_scaling"] = scaling;
    auto read = read_shape(Family::Llama, config);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ModelError::Kind::TensorError) << read.error().message();
    EXPECT_NE(read.error().message().find("rope_scaling"), std::string::npos) << read.error().message();
  }
}

class DamagedModels : public ovra::testing::LocalHubTest {
 protected:
  // Builds the provider's adapter from `repo` into a cache of its own and, when it builds, makes its
  // first call.
  ModelResult<void> load_and_call(const std::string& provider, const std::string& repo) {
    ovra::testing::TempDir own;
    Model model{"m", provider, {{"model", repo}, {"revision", "main"}, {"cache_dir", own.path.string()}}};
    const std::vector<std::string_view> texts{"a text to encode", "and another"};
    auto first = [&](auto adapter, auto call) -> ModelResult<void> {
      if (!adapter) return std::unexpected(std::move(adapter.error()));
      auto out = call(**adapter);
      if (!out) return std::unexpected(std::move(out.error()));
      return {};
    };
    if (provider == "bert_local")
      return first(BertLocalAdapter::create(model), [&](auto& a) { return a.encode_batch(texts); });
    if (provider == "t5_local")
      return first(T5LocalAdapter::create(model), [&](auto& a) { return a.encode_batch(texts); });
    if (provider == "clip_local")
      return first(ClipLocalAdapter::create(model, clip_shape()),
                   [&](auto& a) { return a.encode_batch(texts); });
    return first(LlamaInstructLocalAdapter::create(model),
                 [&](auto& a) { return a.perform_batch(texts, nullptr); });
  }
  static tensor::ClipShape clip_shape() {
    return ovra::testing::tiny_clip_shape(
        read_json_file(LOCAL_FIXTURES / "reference/clip_features.json").at("vocab_size").get<std::size_t>());
  }
  // A file of the fixture repository with one key replaced.
  static std::string with(const std::string& repo, const std::string& file, const std::string& key,
                          const char* value) {
    auto doc = read_json_file(LOCAL_FIXTURES / "hub" / repo / "main" / file);
    doc[key] = *ovra::json::parse(value);
    return doc.dump();
  }
};

// The damaged repositories of the fixture hub, which the SQL tests reach too, and damaged files
// served in place of a good model's: each fails as a tensor error naming what is wrong.
TEST_F(DamagedModels, LoadsAndFirstCallsFailAsErrorValues) {
  struct Case {
    std::string provider, repo, fragment;
    std::string file = {}, replacement = {};
  };
  const Case cases[] = {
      {"bert_local", "ovra-damaged/bert-negative-eps", "layer_norm_eps -1e-12 is not a finite number >= 0"},
      {"t5_local", "ovra-damaged/t5-negative-eps", "layer_norm_epsilon -1e-06 is not a finite number >= 0"},
      {"llama_instruct_local", "ovra-damaged/llama-negative-eps",
       "rms_norm_eps -1e-05 is not a finite number >= 0"},
      {"bert_local", "ovra-damaged/zero-dim-overflow", "size of tensor t overflows"},
      // A size the configuration may give and the weights do not have: the search for the layers
      // stops at the first one missing instead of walking two billion of them.
      {"t5_local", "ovra-fixtures/t5-tiny", "weight encoder.block.2.", "config.json",
       with("ovra-fixtures/t5-tiny", "config.json", "num_layers", "2147483648")},
      // Padding that would give every text a million tokens, more than CLIP's positions: the batch
      // fails before the padding is made.
      {"clip_local", "ovra-fixtures/clip-tiny", "exceeds the 77 positions", "tokenizer.json",
       with("ovra-fixtures/clip-tiny", "tokenizer.json", "padding",
            R"({"strategy":{"Fixed":1000000},"direction":"Right","pad_id":0})")},
      {"clip_local", "ovra-fixtures/clip-tiny", "exceeds the 77 positions", "tokenizer.json",
       with("ovra-fixtures/clip-tiny", "tokenizer.json", "padding",
            R"({"strategy":"BatchLongest","direction":"Right","pad_to_multiple_of":1000000})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.repo + " " + c.file);
    if (!c.file.empty()) hub.serve_first(c.repo + "/main/" + c.file, c.replacement);
    auto result = load_and_call(c.provider, c.repo);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ModelError::Kind::TensorError) << result.error().message();
    EXPECT_NE(result.error().message().find(c.fragment), std::string::npos) << result.error().message();
  }
}

}  // namespace
