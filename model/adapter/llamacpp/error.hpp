// The error of the llama.cpp adapters. Users read its display text word for word, so it always
// reaches them as a ModelError of kind Any carrying that text.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace ovra::adapter::llamacpp {

// A value made only through its static factories, each of which picks the kind and fills the
// fields its message needs. The implicit conversion lets adapter code return
// std::unexpected(LlamaCppError::...) from a function whose error type is ModelError; after it
// just the text remains, so the kind can be read only before.
class LlamaCppError {
 public:
  // A new kind needs a factory here and a case in message().
  enum class Kind : std::uint8_t {
    MissingModelSource, LocalPathNotFound, NotGguf, HfDownload, ModelLoad, ContextCreate, Tokenization, NoOutput,
    PromptTooLong, InvalidInferenceConfig, InvalidGenerateConfig, NoToolSupport, NCtxExceedsTrained,
    EmbeddingExtraction, PoolingNone,
  };

  static LlamaCppError missing_model_source() { return {Kind::MissingModelSource}; }
  // The path is quoted when the error is made, so text_ already holds the quotes and message()
  // adds none.
  static LlamaCppError local_path_not_found(const std::filesystem::path& p) { return {Kind::LocalPathNotFound, quoted(p)}; }
  static LlamaCppError not_gguf(const std::filesystem::path& p) { return {Kind::NotGguf, quoted(p)}; }
  static LlamaCppError hf_download(std::string text) { return {Kind::HfDownload, std::move(text)}; }
  static LlamaCppError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
  static LlamaCppError context_create(std::uint32_t n_ctx, std::string text) {
    return {Kind::ContextCreate, std::move(text), n_ctx};
  }
  static LlamaCppError tokenization(std::string text) { return {Kind::Tokenization, std::move(text)}; }
  static LlamaCppError no_output() { return {Kind::NoOutput}; }
  // The order matters: the token count goes to a_ and the context length to b_, as the message
  // reads them.
  static LlamaCppError prompt_too_long(std::uint64_t tokens, std::uint32_t n_ctx) {
    return {Kind::PromptTooLong, {}, tokens, n_ctx};
  }
  static LlamaCppError invalid_inference_config(std::string key, std::string value, std::string reason) {
    // The two zeros fill the unused numbers, so that value and reason reach text2_ and text3_.
    return {Kind::InvalidInferenceConfig, std::move(key), 0, 0, std::move(value), std::move(reason)};
  }
  static LlamaCppError invalid_generate_config(std::string key, std::string value, std::string reason) {
    return {Kind::InvalidGenerateConfig, std::move(key), 0, 0, std::move(value), std::move(reason)};
  }
  static LlamaCppError no_tool_support() { return {Kind::NoToolSupport}; }
  static LlamaCppError n_ctx_exceeds_trained(std::uint32_t n_ctx, std::uint32_t n_ctx_train) {
    return {Kind::NCtxExceedsTrained, {}, n_ctx, n_ctx_train};
  }
  static LlamaCppError embedding_extraction(std::string text) { return {Kind::EmbeddingExtraction, std::move(text)}; }
  static LlamaCppError pooling_none() { return {Kind::PoolingNone}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  // Always Any with the display text.
  operator model::ModelError() const { return model::ModelError::any(message()); }

  // A path between double quotes, special characters escaped.
  static std::string quoted(const std::filesystem::path& p);

 private:
  // Private, so that no caller can pair a kind with fields its message does not expect.
  LlamaCppError(Kind kind, std::string text = {}, std::uint64_t a = 0, std::uint64_t b = 0, std::string text2 = {},
                std::string text3 = {})
      : kind_(kind), text_(std::move(text)), a_(a), b_(b), text2_(std::move(text2)), text3_(std::move(text3)) {}
  Kind kind_;
  std::string text_;
  // The context length for ContextCreate and NCtxExceedsTrained, the token count for
  // PromptTooLong, otherwise 0.
  std::uint64_t a_;
  std::uint64_t b_;
  std::string text2_;
  std::string text3_;
};

}  // namespace ovra::adapter::llamacpp
