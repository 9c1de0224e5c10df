/*
 * Turns an error's kind and its stored values into the sentence the user reads. The text and
 * number fields have no fixed meaning: the factory that made the error filled them for its kind,
 * and the case for that kind must read them in the same way.
 */
#include "model/adapter/llamacpp/error.hpp"

#include <format>

namespace ovra::adapter::llamacpp {

// The debug format adds the quotes and the escapes, so a file named a"b is shown as "a\"b".
std::string LlamaCppError::quoted(const std::filesystem::path& p) { return std::format("{:?}", p.native()); }

std::string LlamaCppError::message() const {
  switch (kind_) {
    case Kind::MissingModelSource:
      return "must set either local_path, or both model and model_file";
    case Kind::LocalPathNotFound:
      return std::format("local_path {} does not exist", text_);
    case Kind::NotGguf:
      return std::format("file {} is not a GGUF (bad magic bytes)", text_);
    case Kind::HfDownload:
      return std::format("HF download failed: {}", text_);
    case Kind::ModelLoad:
      return std::format("failed to load model: {}", text_);
    case Kind::ContextCreate:
      return std::format("failed to create context (n_ctx={} too large for available memory?): {}", a_, text_);
    case Kind::Tokenization:
      return std::format("tokenization failed for input: {}", text_);
    case Kind::NoOutput:
      return "generation produced no output";
    case Kind::PromptTooLong:
      // Here a_ is the token count and b_ the limit: 600 and 512 give "prompt is 600 tokens but
      // n_ctx is 512".
      return std::format("prompt is {} tokens but n_ctx is {}; reduce prompt or increase n_ctx at model load", a_, b_);
    case Kind::InvalidInferenceConfig:
      return std::format("invalid inference_config.{}={}: {}", text_, text2_, text3_);
    case Kind::InvalidGenerateConfig:
      return std::format("invalid llamacpp_generate config: {}={}: {}", text_, text2_, text3_);
    case Kind::NoToolSupport:
      return "model does not have tool-call support in its chat template, use a tool-aware model";
    case Kind::NCtxExceedsTrained:
      return std::format(
          "n_ctx={} exceeds the model's trained context window (n_ctx_train={}); set n_ctx <= {} to avoid overrunning "
          "the positional-embedding table",
          a_, b_, b_);
    case Kind::EmbeddingExtraction:
      return std::format("embedding extraction failed: {}", text_);
    case Kind::PoolingNone:
      return "pooling type NONE produces no sentence embedding; set \"pooling\" to mean/cls/last (or omit it to defer "
             "to GGUF metadata)";
  }
  // Every Kind returns above. With no default case, a compiler can warn when a new Kind has no
  // text.
  return {};
}

}  // namespace ovra::adapter::llamacpp
