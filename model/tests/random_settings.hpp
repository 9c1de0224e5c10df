// Random generation settings for round-trip and fuzz tests, from a seeded engine.
#pragma once

#include "model/config/inference_config.hpp"

#include <random>
#include <string>

namespace random_settings {

using ovra::json::Value;
using ovra::model::InferenceConfig;

inline std::string random_text(std::mt19937_64& rng) {
  // Each piece is whole, valid UTF-8, so any joining of them stays valid; the quote, backslash,
  // line feed and control byte force a JSON writer to escape.
  static const std::string pieces[] = {"a", "Z",    " ",    "\n",      "\"",   "\\",
                                       "é", "世界", "🙂", "<think>", "\x01", "key"};
  std::string s;
  for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n)
    s += pieces[rng() % std::size(pieces)];
  return s;
}

// Finite values only, since JSON has no NaN or infinity: the cases range from a double that
// survives narrowing to float, through minus zero, to magnitudes far beyond float.
inline double random_double(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return 0.5;
    case 1:
      return static_cast<double>(static_cast<float>(std::uniform_real_distribution<double>(-10, 10)(rng)));
    case 2:
      return -0.0;
    case 3:
      return 65504.0 * (rng() % 2 ? 1 : -1);
    default:
      return std::uniform_real_distribution<double>(-1e300, 1e300)(rng);
  }
}

inline Value random_value(std::mt19937_64& rng, int depth) {
  // At depth 0 only the six scalar cases can be drawn, which ends the recursion; above it objects
  // take two cases of nine and arrays one.
  switch (rng() % (depth > 0 ? 9 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // The random shift spreads values over all bit widths; a bare rng() would nearly always be
      // huge.
      return static_cast<std::uint64_t>(rng() >> (rng() % 64));
    case 3:
      // Shifting by at least 1 keeps the value within int64: the largest, 2^63-1, becomes -2^63
      // without overflow, and 0 becomes -1.
      return -static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1;
    case 4:
      return random_double(rng);
    case 5:
      return random_text(rng);
    case 6:
    case 7: {
      Value obj = Value::object();
      for (int n = rng() % 4; n > 0; --n) obj[random_text(rng)] = random_value(rng, depth - 1);
      return obj;
    }
    default: {
      Value arr = Value::array();
      for (int n = rng() % 4; n > 0; --n) arr.push_back(random_value(rng, depth - 1));
      return arr;
    }
  }
}

// Draws happen in a fixed sequence, so a setting added in the middle shifts what the same seed
// gives those after it.
inline InferenceConfig random_settings(std::mt19937_64& rng) {
  using namespace ovra::model;
  InferenceConfig c;
  auto maybe = [&] { return rng() % 2 == 0; };
  if (maybe()) c.system_prompt = random_text(rng);
  if (maybe()) c.temperature = random_double(rng);
  if (maybe()) c.max_tokens = rng() >> (rng() % 64);
  if (maybe()) c.max_tokens_format = static_cast<MaxTokensFormat>(rng() % 3);
  if (maybe()) c.top_p = random_double(rng);
  if (maybe()) c.seed = rng();
  // Dividing by 1e290 brings 1e300 down to 1e10, which a float can hold; casting the unscaled
  // double would be undefined.
  if (maybe()) c.repeat_penalty = static_cast<float>(random_double(rng) / 1e290);
  if (maybe()) c.repeat_last_n = rng() % 1000;
  if (maybe()) c.thinking = maybe();
  // A null here would read back as unset: that is what null means for an optional setting.
  auto free_value = [&] {
    Value v = random_value(rng, 3);
    return v.is_null() ? Value::object() : v;
  };
  if (maybe()) c.extra_args = free_value();
  if (maybe()) {
    std::vector<ToolDef> tools;
    for (int n = rng() % 3; n > 0; --n) {
      // The parameters come straight from random_value, so unlike the results of free_value they
      // may be null.
      ToolDef t{random_text(rng), {random_text(rng), std::nullopt, random_value(rng, 3)}};
      if (maybe()) t.function.description = random_text(rng);
      tools.push_back(std::move(t));
    }
    c.tools = std::move(tools);
  }
  if (maybe())
    c.tool_choice = maybe() ? ToolChoice::mode(random_text(rng))
                            : ToolChoice::specific(random_text(rng), random_text(rng));
  if (maybe()) c.response_format = free_value();
  return c;
}

}  // namespace random_settings
