// The records that cross the model layer's boundary: a registered model and one reranking result.
#pragma once

#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <string>

namespace ovra::model {

// What the registry hands to the model layer: `options` is the model's configuration with its
// provider's credentials merged in. Copies are deep (the options document is duplicated).
struct Model {
  std::string name;
  std::string provider;
  json::Value options;
};

// One document scored by a reranking call: its position in the input list and the service's score.
struct Ranking {
  std::int32_t index = 0;
  double score = 0.0;
};

}  // namespace ovra::model
