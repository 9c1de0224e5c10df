// Llama instruction models from the hub, run in the server process: the chat prompt of the default
// model's role markers, generation token by token with a seeded sampler and a windowed repetition
// penalty, and the answer decoded after the prompt.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/local_configs.hpp"
#include "model/tensor/llama_decoder.hpp"
#include "model/tokenizer/tokenizer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

class LlamaInstructLocalAdapter final : public LanguageAdapter {
 public:
  static ModelResult<std::unique_ptr<LlamaInstructLocalAdapter>> create(Model model);

  LlamaInstructLocalAdapter(tensor::LlamaDecoder decoder, InferenceConfig defaults, std::uint64_t sample_len,
                            bool use_kv_cache)
      : decoder_(std::move(decoder)),
        defaults_(std::move(defaults)),
        sample_len_(sample_len),
        use_kv_cache_(use_kv_cache) {}

  ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                      const InferenceConfig* config) const override;

  // One prompt's run, tools not checked: the prompt's ids, the ids drawn after it (the stop token
  // included when it came) and the answer.
  struct Generation {
    std::vector<std::uint32_t> prompt_ids;
    std::vector<std::uint32_t> generated;
    std::string answer;
  };
  ModelResult<Generation> generate(std::string_view prompt, const InferenceConfig* config) const;

  // The text the model sees for `prompt`.
  static std::string prompt_text(std::string_view prompt, const std::optional<std::string>& system_prompt);

  const tensor::LlamaDecoder& decoder() const noexcept { return decoder_; }
  const tokenizer::Tokenizer& tokenizer() const noexcept { return *tokenizer_; }
  // The built-in generation settings under the configured ones.
  const InferenceConfig& defaults() const noexcept { return defaults_; }
  void attach_tokenizer(tokenizer::Tokenizer tok) { tokenizer_.emplace(std::move(tok)); }

 private:
  tensor::LlamaDecoder decoder_;
  std::optional<tokenizer::Tokenizer> tokenizer_;
  InferenceConfig defaults_;
  std::uint64_t sample_len_;
  bool use_kv_cache_;
};

}  // namespace ovra::model
