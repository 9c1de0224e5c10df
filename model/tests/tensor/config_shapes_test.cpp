// Shapes read from a model's config.json: a model of no layers, which ggml's graph would meet with
// a tensor that has no buffer (an assertion that ends the process), is refused with an error.
#include "model/tensor/bert_encoder.hpp"

#include "common/json/error.hpp"

#include <gtest/gtest.h>

namespace tensor = ovra::model::tensor;

TEST(ConfigShapes, BertRefusesNoLayersAndSizesBeyondItsRange) {
  const auto base = ovra::json::Value::parse(
      R"({"hidden_size": 32, "num_hidden_layers": 2, "num_attention_heads": 2, "intermediate_size": 37,
          "vocab_size": 99, "max_position_embeddings": 512, "type_vocab_size": 2})");
  ASSERT_TRUE(tensor::BertShape::from_config(base));
  struct Case {
    const char* key;
    ovra::json::Value value;
    const char* error;
  };
  const Case cases[] = {
      // A mutant of the fixture's config.json that once ended the server.
      {"num_hidden_layers", 0, "num_hidden_layers 0 is outside the sizes the model can have (1 to 2147483648)"},
      {"num_hidden_layers", 4294967296ull, "num_hidden_layers 4294967296 is outside the sizes the model can have (1 to 2147483648)"},
      {"layer_norm_eps", -1e-12, "layer_norm_eps -1e-12 is not a finite number >= 0"},
      {"layer_norm_eps", 1e300, "layer_norm_eps 1e+300 is not a finite number >= 0"},
  };
  for (const Case& c : cases) {
    auto config = base;
    config[c.key] = c.value;
    auto shape = tensor::BertShape::from_config(config);
    ASSERT_FALSE(shape) << c.key;
    EXPECT_EQ(shape.error().message(), c.error) << c.key;
  }
}
