// The fake-data model of provider `dummy`: fixed outputs for every capability but reranking, and
// tool calling that replays a script from the model's options, so that model functions, pipelines
// and agents run end to end without files or network.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/capability/tooled.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ovra::model {

// The dummy's options: the scripted tool-calling answers, used in order.
struct DummyConfig {
  std::vector<TooledResponse> responses;

  static auto json_record() {
    return json::record("DummyConfig", json::field("responses", &DummyConfig::responses));
  }
};

inline constexpr std::string_view dummy_generated_text = "Hello world!";
inline constexpr std::string_view dummy_ocr_text = "OCR dummy result...";
inline constexpr float dummy_default_vector[3] = {0.1f, 0.2f, 0.3f};

// The number a whole text spells as a decimal float (sign, digits with fraction and exponent, or
// inf, infinity, nan in any case; no blanks), rounded to the nearest float; none otherwise.
std::optional<float> parse_float_text(std::string_view text) noexcept;

class DummyAdapter final : public TextEncoderAdapter,
                           public ImageEncoderAdapter,
                           public LanguageAdapter,
                           public OcrAdapter,
                           public TooledLanguageAdapter {
 public:
  explicit DummyAdapter(std::vector<TooledResponse> script) : script_(std::move(script)) {}

  // Never fails: options that do not read as a DummyConfig give an empty script.
  static ModelResult<std::unique_ptr<DummyAdapter>> create(Model model);

  ModelResult<std::size_t> dims() const override { return 3; }
  ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const override;
  ModelResult<std::vector<Embedding>> encode_batch(ImageInputs images) const override;
  ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                      const InferenceConfig* config) const override;
  ModelResult<std::vector<std::vector<std::string>>> perform_ocr_batch(ImageInputs images) const override;
  ModelResult<std::vector<TooledResponse>> perform_batch(std::span<const TooledPrompt> prompts,
                                                         const InferenceConfig* config) const override;

  const std::vector<TooledResponse>& script() const noexcept { return script_; }

 private:
  const std::vector<TooledResponse> script_;
  // One atomic step per tool-calling prompt, so that concurrent batches never share a position.
  mutable std::atomic<std::size_t> calls_{0};
};

}  // namespace ovra::model
