// Rankings as (index, score) pairs, so that tests compare them as values.
#pragma once

#include "model/config/model.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace ovra::testing {

using RankingPairs = std::vector<std::pair<std::int32_t, double>>;

inline RankingPairs pairs(const std::vector<model::Ranking>& rankings) {
  RankingPairs out;
  for (const auto& r : rankings) out.emplace_back(r.index, r.score);
  return out;
}

}  // namespace ovra::testing
