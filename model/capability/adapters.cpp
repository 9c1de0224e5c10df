// The default validation probes and the guard of adapters without tool calling.
#include "model/capability/adapters.hpp"

#include <format>

namespace ovra::model {

// Checks that an adapter works by passing a small built-in input through the same operation that
// real callers use, then judging the shape of the answer. An error from the adapter is passed on
// as it is; a call that succeeds with the wrong shape gets an error made here. The content is not
// compared with anything, so a poor but well-formed answer still passes. The tools guard stands
// apart: it looks only at a configuration and runs no model.
ModelResult<void> TextEncoderAdapter::validate() const {
  const std::string_view texts[] = {probe_text};
  auto out = encode_batch(texts);
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->size() == 1 && !out->front().empty()) return {};
  return std::unexpected(
      ModelError("text encoder validation expected exactly one non-empty embedding for one input"));
}

ModelResult<void> ImageEncoderAdapter::validate() const {
  ImageInputs images;
  // A new reader is made for each validation, so every run starts at the first byte of the image.
  images.push_back(probe_image_reader());
  auto out = encode_batch(std::move(images));
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->size() == 1 && !out->front().empty()) return {};
  return std::unexpected(
      ModelError("image encoder validation expected exactly one non-empty embedding for one probe image"));
}

ModelResult<void> LanguageAdapter::validate() const {
  const std::string_view prompts[] = {probe_prompt};
  auto out = perform_batch(prompts, nullptr);
  if (!out) return std::unexpected(std::move(out.error()));
  // The size test must come first, since front() on an empty vector is undefined.
  if (out->size() == 1 && !out->front().empty()) return {};
  return std::unexpected(
      ModelError("language model validation expected exactly one non-empty output for one prompt"));
}

ModelResult<void> RerankingAdapter::validate() const {
  auto out = rerank_batch(probe_query, probe_documents);
  if (!out) return std::unexpected(std::move(out.error()));
  // One ranking is enough even though two documents were sent.
  if (!out->empty()) return {};
  return std::unexpected(ModelError("reranking model validation produced no rankings"));
}

ModelResult<void> OcrAdapter::validate() const {
  ImageInputs images;
  images.push_back(probe_image_reader());
  auto out = perform_ocr_batch(std::move(images));
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->size() == 1) return {};
  return std::unexpected(ModelError("OCR validation did not return one result for the probe image"));
}

// A null configuration asks for nothing and passes. When tools and a response format are both set,
// the tools message is the one returned.
ModelResult<void> reject_tools(std::string_view provider, const InferenceConfig* config) {
  if (!config) return {};
  if (config->tools || config->tool_choice)
    return std::unexpected(ModelError(
        std::format("provider '{}' does not support tools (only llamacpp_generate does today)", provider)));
  if (config->response_format)
    return std::unexpected(ModelError(std::format(
        "provider '{}' does not support response_format (only llamacpp_generate does today)", provider)));
  return {};
}

}  // namespace ovra::model
