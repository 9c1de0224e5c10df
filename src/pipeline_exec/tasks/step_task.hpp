// The step tasks' shared part: the interface the executor holds each task behind, the tasks'
// descriptions, the input check, and the item loops of the document tasks. The loops take the
// engine and the error collector as parameters, so they run without a server. Server-free.
#pragma once

#include "chunk/chunker.hpp"
#include "chunk/config.hpp"
#include "error.hpp"
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/error_blocking.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra {

class PipelineStepTaskErrorLogger;

// One pipeline step: it turns the envelope that reaches the step into a new one and never changes
// its input. Item failures go to the step's error collector; a failure of the whole step is returned.
class PipelineStepTask {
 public:
  virtual ~PipelineStepTask() = default;
  virtual std::string_view description() const = 0;
  virtual std::expected<Envelope, OVRAError> run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const = 0;
};

namespace task_description {
inline constexpr std::string_view chunk_text = "chunk text";
inline constexpr std::string_view html_parse = "html parse";
inline constexpr std::string_view pdf_parse = "pdf parse";
inline constexpr std::string_view perform_ocr = "perform ocr";
inline constexpr std::string_view pdf_to_image = "pdf to image";
inline constexpr std::string_view generate_embeddings = "generate embeddings";
inline constexpr std::string_view summarize_text = "summarize text";
}  // namespace task_description

constexpr bool is_pipeline_level(ErrorBlocking category) noexcept {
  return category == ErrorBlocking::PipelineTemporary || category == ErrorBlocking::PipelinePermanent;
}

using StringItems = std::span<const std::pair<EnvelopeId, std::string>>;

// The items of a Text or Bytes envelope of the kind `expected`; any other kind fails with the
// task's own description ("invalid envelope type passed to task: chunk text").
inline std::expected<StringItems, OVRAError> string_items_of(const Envelope& input, EnvelopeType expected,
                                                             std::string_view description) {
  auto wrong = [&] { return std::unexpected(OVRAError(error::InvalidEnvelopeTypeForTask{std::string(description)})); };
  if (input.type() != expected) return wrong();
  if (expected == EnvelopeType::Text) {
    if (auto items = EnvelopeInput<std::string>::extract(input)) return *items;
    return wrong();
  }
  if (expected == EnvelopeType::Bytes) {
    if (auto items = EnvelopeInput<BytesPayload>::extract(input)) return *items;
    return wrong();
  }
  return wrong();
}

// Appends a text or bytes payload to an envelope of either kind.
inline std::expected<void, OVRAError> push_string(Envelope& output, EnvelopeId id, std::string payload) {
  if (output.type() == EnvelopeType::Bytes) return output.push_bytes(std::move(id), std::move(payload));
  return output.push_text(std::move(id), std::move(payload));
}

// The chunking step: the chunker is built before the input is looked at, so a bad configuration is
// the error whatever the input; then every chunk of every text, numbered from 0 within its text.
inline std::expected<Envelope, OVRAError> run_chunk_text(const Envelope& input, const ChunkTextConfig& config) {
  auto chunker = ChunkTextImpl::create(config);
  if (!chunker) return std::unexpected(std::move(chunker).error());
  auto items = string_items_of(input, EnvelopeType::Text, task_description::chunk_text);
  if (!items) return std::unexpected(std::move(items).error());
  Envelope output = Envelope::text();
  for (const auto& [id, text] : *items) {
    std::int64_t position = 0;
    std::expected<void, OVRAError> pushed;
    chunker->each(text, [&](std::string_view chunk) {
      if (pushed) pushed = output.push_text(id.clone_with_part_id(position++), std::string(chunk));
    });
    if (!pushed) return std::unexpected(std::move(pushed).error());
  }
  return output;
}

// The document tasks' loop: one engine call per item, whose k-th result gets part id k. A failed
// item goes to the logger and gives no output; a pipeline-level failure ends the loop, and the
// output so far is the step's.
//   engine: (std::string_view payload) -> std::expected<std::vector<std::string>, OVRAError>
//   logger: log_item_error(const EnvelopeId&, const OVRAError&) -> ErrorBlocking
template <class Logger, class Engine>
std::expected<Envelope, OVRAError> run_item_loop(const Envelope& input, Logger& logger, EnvelopeType input_kind,
                                                 EnvelopeType output_kind, std::string_view description,
                                                 Engine&& engine) {
  auto items = string_items_of(input, input_kind, description);
  if (!items) return std::unexpected(std::move(items).error());
  Envelope output = Envelope::empty(output_kind);
  for (const auto& [id, payload] : *items) {
    std::expected<std::vector<std::string>, OVRAError> results = engine(std::string_view(payload));
    if (!results) {
      if (is_pipeline_level(logger.log_item_error(id, results.error()))) break;
      continue;
    }
    std::int64_t k = 0;
    for (auto& result : *results) {
      if (auto pushed = push_string(output, id.clone_with_part_id(k++), std::move(result)); !pushed)
        return std::unexpected(std::move(pushed).error());
    }
  }
  return output;
}

}  // namespace ovra
