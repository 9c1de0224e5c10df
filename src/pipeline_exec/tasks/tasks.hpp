// The seven step tasks and the three batch processors of the model-calling ones. A task holds only
// a reference to its step's configuration. The tasks' run (tasks.cpp) calls the real engines and
// the model cache on the backend thread; summarize_batch is server-free.
#pragma once

#include "chunk/config.hpp"
#include "error.hpp"
#include "ocr/ocr.hpp"
#include "parse_html/parse_html.hpp"
#include "pdf/parse.hpp"
#include "pdf/render.hpp"
#include "pipeline/step_config.hpp"
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/tasks/retry.hpp"
#include "pipeline_exec/tasks/step_task.hpp"
#include "summarize/config.hpp"

#include <cstddef>
#include <expected>
#include <format>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

class ChunkTextTask final : public PipelineStepTask {
 public:
  explicit ChunkTextTask(const ChunkTextConfig& config) : config_(config) {}
  std::string_view description() const override { return task_description::chunk_text; }
  std::expected<Envelope, OVRAError> run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const override;

 private:
  const ChunkTextConfig& config_;
};

class HtmlParseTask final : public PipelineStepTask {
 public:
  explicit HtmlParseTask(const HtmlParseConfig& config) : config_(config) {}
  std::string_view description() const override { return task_description::html_parse; }
  std::expected<Envelope, OVRAError> run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const override;

 private:
  const HtmlParseConfig& config_;
};

class PdfParseTask final : public PipelineStepTask {
 public:
  explicit PdfParseTask(const PdfParseConfig& config) : config_(config) {}
  std::string_view description() const override { return task_description::pdf_parse; }
  std::expected<Envelope, OVRAError> run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const override;

 private:
  const PdfParseConfig& config_;
};

class PerformOcrTask final : public PipelineStepTask {
 public:
  explicit PerformOcrTask(const PerformOcrConfig& config) : config_(config) {}
  std::string_view description() const override { return task_description::perform_ocr; }
  std::expected<Envelope, OVRAError> run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const override;

 private:
  const PerformOcrConfig& config_;
};

class Pdf2ImageTask final : public PipelineStepTask {
 public:
  explicit Pdf2ImageTask(const Pdf2ImageConfig& config) : config_(config) {}
  std::string_view description() const override { return task_description::pdf_to_image; }
  std::expected<Envelope, OVRAError> run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const override;

 private:
  const Pdf2ImageConfig& config_;
};

class KnowledgeBaseTask final : public PipelineStepTask {
 public:
  // `dimension`: that of the vector column the vectors go to; a vector of another length is its
  // item's error. None checks only that a vector has values and that they are finite.
  explicit KnowledgeBaseTask(const KnowledgeBaseEmbeddingConfig& config,
                             std::optional<std::size_t> dimension = std::nullopt)
      : config_(config), dimension_(dimension) {}
  std::string_view description() const override { return task_description::generate_embeddings; }
  // A Pdf data format (refused when the step is created) raises an internal error.
  std::expected<Envelope, OVRAError> run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const override;

 private:
  const KnowledgeBaseEmbeddingConfig& config_;
  std::optional<std::size_t> dimension_;
};

class SummarizeTextTask final : public PipelineStepTask {
 public:
  explicit SummarizeTextTask(const SummarizeTextConfig& config) : config_(config) {}
  std::string_view description() const override { return task_description::summarize_text; }
  std::expected<Envelope, OVRAError> run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const override;

 private:
  const SummarizeTextConfig& config_;
};

// The task of one step's configuration. A SemanticKB configuration has no task (the executor
// refuses such a step before it gets here): none. `vector_dimension` is that of a KnowledgeBase
// step's vector column.
std::unique_ptr<PipelineStepTask> make_step_task(const PipelineStepOperationConfig& config,
                                                 std::optional<std::size_t> vector_dimension = std::nullopt);

// The vectors of the texts, in order; an empty list touches no model cache.
std::expected<std::vector<FloatVector>, OVRAError> compute_embeddings_text_values(
    std::string_view model, std::span<const std::string_view> texts);
// The vectors of the images, in order; an empty list touches no model cache.
std::expected<std::vector<FloatVector>, OVRAError> compute_embeddings_image_values(std::string_view model,
                                                                                   std::vector<Bytes> images);

// The vectors of a batch of texts whose empty texts are not sent: an empty text gets no vector (so no
// output and no error) and costs no call; a batch of empty texts makes none. An answer of another
// length than the texts sent is the runner's count failure.
//   encode: (std::span<const std::string_view>) -> std::expected<std::vector<FloatVector>, OVRAError>
template <class Encode>
std::expected<std::vector<std::optional<FloatVector>>, OVRAError> embed_non_empty(
    std::span<const std::string_view> texts, Encode&& encode) {
  std::vector<std::string_view> sent;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    sent.push_back(texts[i]);
    positions.push_back(i);
  }
  std::vector<std::optional<FloatVector>> vectors(texts.size());
  if (sent.empty()) return vectors;
  auto encoded = encode(std::span<const std::string_view>(sent));
  if (!encoded) return std::unexpected(std::move(encoded).error());
  if (encoded->size() != sent.size()) return std::unexpected(batch_count_mismatch(encoded->size(), sent.size()));
  for (std::size_t k = 0; k < positions.size(); ++k) vectors[positions[k]] = std::move((*encoded)[k]);
  return vectors;
}

// What the two embedding processors share: the model, the column's dimension, the output check.
class EmbeddingStepBase {
 public:
  using Output = std::optional<FloatVector>;
  EmbeddingStepBase(std::string model, std::optional<std::size_t> dimension)
      : model_(std::move(model)), dimension_(dimension) {}
  std::optional<std::string> check(const Output& vector) const {
    return vector ? embedding_problem(*vector, dimension_) : std::nullopt;
  }
  static std::expected<void, OVRAError> push_result(Envelope& output, const EnvelopeId& id, Output vector) {
    return push_optional_vector(output, id, std::move(vector));
  }

 protected:
  std::string model_;
  std::optional<std::size_t> dimension_;
};

class TextEmbeddingStep : public EmbeddingStepBase {
 public:
  explicit TextEmbeddingStep(std::string model, std::optional<std::size_t> dimension = std::nullopt)
      : EmbeddingStepBase(std::move(model), dimension) {}
  std::expected<std::vector<Output>, OVRAError> process_batch(std::span<const std::string_view> texts);
  std::expected<Output, OVRAError> process_one(std::string_view text);
};

class ImageEmbeddingStep : public EmbeddingStepBase {
 public:
  explicit ImageEmbeddingStep(std::string model, std::optional<std::size_t> dimension = std::nullopt)
      : EmbeddingStepBase(std::move(model), dimension) {}
  std::expected<std::vector<Output>, OVRAError> process_batch(std::span<const std::string_view> images);
  std::expected<Output, OVRAError> process_one(std::string_view image);
};

class SummarizeStep {
 public:
  using Output = std::string;
  explicit SummarizeStep(const SummarizeTextConfig& config) : config_(config) {}
  std::expected<std::vector<Output>, OVRAError> process_batch(std::span<const std::string_view> texts);
  std::expected<Output, OVRAError> process_one(std::string_view text);
  static std::expected<void, OVRAError> push_result(Envelope& output, const EnvelopeId& id, Output summary) {
    return output.push_text(id.clone_with_part_id(0), std::move(summary));
  }

 private:
  const SummarizeTextConfig& config_;
};

// The summaries of a batch without chunking: every non-empty text becomes the prompt
// "{prompt or summarize}: {text}" and all prompts go in one call; empty texts keep an empty
// summary and cost no call. An empty batch checks no model.
//   validate: () -> std::expected<void, OVRAError>
//   decode: (std::vector<std::string> prompts) -> std::expected<std::vector<std::string>, OVRAError>
template <class Validate, class Decode>
std::expected<std::vector<std::string>, OVRAError> summarize_batch(std::span<const std::string_view> texts,
                                                                   const SummarizeTextConfig& config,
                                                                   Validate&& validate, Decode&& decode) {
  std::vector<std::string> summaries;
  if (texts.empty()) return summaries;
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid).error());
  std::string prefix = std::format("{}: ", config.prompt ? *config.prompt : std::string("summarize"));
  std::vector<std::string> prompts;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    prompts.push_back(prefix + std::string(texts[i]));
    positions.push_back(i);
  }
  summaries.resize(texts.size());
  if (prompts.empty()) return summaries;
  auto answers = decode(std::move(prompts));
  if (!answers) return std::unexpected(std::move(answers).error());
  // An adapter that answers a different number of prompts would put summaries under the wrong items.
  if (answers->size() != positions.size())
    return std::unexpected(OVRAError(error::Generic{std::format(
        "Model input and result must have the same length. input length: {}, result length: {}", positions.size(),
        answers->size())}));
  for (std::size_t k = 0; k < positions.size(); ++k) summaries[positions[k]] = std::move((*answers)[k]);
  return summaries;
}

}  // namespace ovra
