// The capability interfaces every model adapter implements, the construction contract, the guard
// of adapters without tool calling, and the one-item `validate` probes with their constant inputs.
// Operations are const: an adapter is shared read-only between its owner and the CPU pool.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model/config/inference_config.hpp"
#include "model/config/model.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::model {

template <class T>
using ModelResult = std::expected<T, ModelError>;

using Embedding = std::vector<float>;

inline constexpr std::string_view probe_text = "ovra model validation probe";
inline constexpr std::string_view probe_prompt =
    "This is a validation request from OVRA. Reply with a short greeting.";
inline constexpr std::string_view probe_query = "ovra model validation query";
inline constexpr std::array<std::string_view, 2> probe_documents = {"ovra model validation document one",
                                                                    "ovra model validation document two"};

class TextEncoderAdapter {
 public:
  virtual ~TextEncoderAdapter() = default;
  // The length of every vector; a remote service may fail to say.
  virtual ModelResult<std::size_t> dims() const = 0;
  // One vector per text, in input order.
  virtual ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const = 0;
  // For search queries; the same as encode_batch unless a service embeds queries differently.
  virtual ModelResult<std::vector<Embedding>> encode_query_batch(
      std::span<const std::string_view> texts) const {
    return encode_batch(texts);
  }
  // Embeds the probe text: one non-empty vector is a pass.
  ModelResult<void> validate() const;
};

class ImageEncoderAdapter {
 public:
  virtual ~ImageEncoderAdapter() = default;
  virtual ModelResult<std::size_t> dims() const = 0;
  virtual ModelResult<std::vector<Embedding>> encode_batch(ImageInputs images) const = 0;
  // Embeds the probe image: one non-empty vector is a pass.
  ModelResult<void> validate() const;
};

class LanguageAdapter {
 public:
  virtual ~LanguageAdapter() = default;
  // One generated text per prompt, in input order; `config` may be null.
  virtual ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                              const InferenceConfig* config) const = 0;
  // Answers the probe prompt without settings: one non-empty text is a pass.
  ModelResult<void> validate() const;
};

class RerankingAdapter {
 public:
  virtual ~RerankingAdapter() = default;
  virtual ModelResult<std::vector<Ranking>> rerank_batch(
      std::string_view query, std::span<const std::string_view> documents) const = 0;
  // Ranks the probe documents for the probe query: any ranking is a pass.
  ModelResult<void> validate() const;
};

class OcrAdapter {
 public:
  virtual ~OcrAdapter() = default;
  // Per image, in input order, the texts recognised in it.
  virtual ModelResult<std::vector<std::vector<std::string>>> perform_ocr_batch(ImageInputs images) const = 0;
  // Reads the probe image: exactly one entry, of any number of texts, is a pass.
  ModelResult<void> validate() const;
};

// The construction contract of every adapter: a static `create` that consumes the registry record,
// reads the adapter's configuration from its options and prepares everything the first call needs.
template <class A>
concept ModelLifecycleManager = requires(Model model) {
  { A::create(std::move(model)) } -> std::same_as<ModelResult<std::unique_ptr<A>>>;
};

// Run first by a language adapter without native tool calling, so that a request for tools or a
// response format fails before any model work. `provider` is the adapter's name in the message.
ModelResult<void> reject_tools(std::string_view provider, const InferenceConfig* config);

// A fresh reader over the built-in probe image (640 x 480, 8-bit RGBA PNG of printed text lines),
// at its first byte, with an 8192-byte buffer.
std::unique_ptr<SeekableBufferedReader> probe_image_reader();
// The probe image's bytes, constant for the life of the process.
std::span<const std::uint8_t> probe_image_bytes() noexcept;

}  // namespace ovra::model
