// T5 encoder-decoder models from the hub, run in the server process: sentence vectors from the
// encoder and text-to-text generation. Only the configuration, the tokenizer and the weights path
// live with the adapter; every text and every prompt maps the weights again.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/local_configs.hpp"
#include "model/tensor/t5_model.hpp"
#include "model/tokenizer/tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

// The next-token choice: the highest logit when the temperature is below 1e-7, otherwise top-p
// sampling at the temperature from a generator seeded once.
class T5Sampler {
 public:
  T5Sampler(std::uint64_t seed, double temperature, double top_p)
      : rng_(seed), temperature_(temperature), top_p_(top_p) {}
  std::uint32_t next(std::span<const float> logits);

 private:
  std::mt19937_64 rng_;
  double temperature_;
  double top_p_;
};

// Divides positive logits by `penalty` and multiplies negative ones, once for each distinct token.
void apply_repeat_penalty(std::span<float> logits, float penalty, std::span<const std::uint32_t> tokens);

class T5LocalAdapter final : public TextEncoderAdapter, public LanguageAdapter {
 public:
  static ModelResult<std::unique_ptr<T5LocalAdapter>> create(Model model);

  T5LocalAdapter(tensor::T5Shape shape, InferenceConfig inference, tokenizer::Tokenizer tok,
                 std::filesystem::path weights)
      : shape_(std::move(shape)),
        inference_(std::move(inference)),
        tokenizer_(std::move(tok)),
        weights_(std::move(weights)) {}

  ModelResult<std::size_t> dims() const override { return static_cast<std::size_t>(shape_.d_model); }
  // Each text alone: the mean of its hidden states over its tokens, L2-normalised.
  ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const override;
  ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                      const InferenceConfig* config) const override;

  struct Generation {
    std::vector<std::uint32_t> ids;  // without the start token
    std::string text;
  };
  // One prompt with settings already completed from the adapter's own.
  ModelResult<Generation> generate(std::string_view prompt, const InferenceConfig& settings) const;

  const tensor::T5Shape& shape() const noexcept { return shape_; }
  const InferenceConfig& inference() const noexcept { return inference_; }

 private:
  ModelResult<tensor::T5Model> build(bool with_decoder) const;
  ModelResult<std::vector<std::int32_t>> tokens_of(std::string_view text) const;

  tensor::T5Shape shape_;
  InferenceConfig inference_;
  tokenizer::Tokenizer tokenizer_;
  std::filesystem::path weights_;
};

}  // namespace ovra::model
