// The step tasks over the real engines and the model cache, on the backend thread.
#include "pipeline_exec/tasks/tasks.hpp"

#include "model/capability/seekable_reader.hpp"
#include "model_accessors/accessors.hpp"
#include "model_cache/manager.hpp"
#include "pg/interrupts.hpp"
#include "pg/report.hpp"
#include "pipeline_exec/error_log.hpp"
#include "pipeline_exec/tasks/retry.hpp"
#include "runtime/host/hooks.hpp"
#include "settings.hpp"
#include "sql_utility.hpp"
#include "summarize/summarize.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>

extern "C" {
#include "postgres.h"
#include "utils/elog.h"
}

namespace ovra {

namespace {

// Views the payload in place without copying, so the span is valid only while the envelope item it
// came from is alive.
std::span<const std::uint8_t> byte_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Passed as a stop predicate to the HTML parser and the PDF renderer. It only reports the cancel;
// the interrupt check after each engine call is what acts on it.
bool canceled() { return runtime::host::cancel::is_canceled(); }

// The wait after a rate limit: warned about when ovra.pipeline_error_warnings is on (read at each
// wait), slept in slices that take a cancel.
struct ServerPause {
  void warn(std::string_view text) {
    if (settings::PIPELINE_ERROR_WARNINGS) pg::report(WARNING, ERRCODE_WARNING, std::string(text));
  }
  void sleep(std::chrono::nanoseconds wait) {
    // Splits the wait into whole seconds and a nanosecond rest: 2.5 s becomes 2 and 500000000.
    // rate_limit_wait has clamped the wait to 0 to 30 s, so neither unsigned cast sees a negative
    // count, and the rest stays below one billion, which fits 32 bits.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    pg_sleep_interruptible(static_cast<std::uint64_t>(seconds.count()),
                           static_cast<std::uint32_t>((wait - seconds).count()));
  }
};

// Takes the processor by value because callers pass a temporary while process_task_with_retry
// needs an lvalue. The one processor object then serves the batch call and any per-item calls of
// this run.
template <class Processor>
std::expected<Envelope, OVRAError> run_with_retry(const Envelope& input, PipelineStepTaskErrorLogger& logger,
                                                  Processor processor, EnvelopeType input_kind,
                                                  EnvelopeType output_kind, std::string_view description) {
  ServerPause pause;
  return process_task_with_retry(input, logger, processor, input_kind, output_kind, description, pause);
}

// Wraps each vector in an engaged optional and keeps length and order, so the runner's check of
// outputs against inputs still sees the model's real count.
std::vector<std::optional<FloatVector>> as_optional(std::vector<FloatVector> vectors) {
  std::vector<std::optional<FloatVector>> out;
  out.reserve(vectors.size());
  for (auto& v : vectors) out.emplace_back(std::move(v));
  return out;
}

}  // namespace

// The logger is unnamed because chunking has no item-level errors: a bad configuration, a wrong
// envelope kind or a failed push fails the whole step.
std::expected<Envelope, OVRAError> ChunkTextTask::run(const Envelope& input, PipelineStepTaskErrorLogger&) const {
  return run_chunk_text(input, config_);
}

std::expected<Envelope, OVRAError> HtmlParseTask::run(const Envelope& input,
                                                      PipelineStepTaskErrorLogger& logger) const {
  return run_item_loop(input, logger, EnvelopeType::Text, EnvelopeType::Text, description(),
                       [&](std::string_view html) -> std::expected<std::vector<std::string>, OVRAError> {
                         auto text = parse_html_impl(html, config_.method, canceled);
                         // Must come before the result is looked at; otherwise a parse stopped by
                         // a cancel could be logged as this item's own error and the loop would go
                         // on.
                         pg::check_for_interrupts();  // a rendering cut short by a cancel ends here
                         if (!text) return std::unexpected(OVRAError(std::move(text).error()));
                         // A single result per document, so its part id is 0.
                         return std::vector<std::string>{std::move(*text)};
                       });
}

std::expected<Envelope, OVRAError> PdfParseTask::run(const Envelope& input, PipelineStepTaskErrorLogger& logger) const {
  return run_item_loop(input, logger, EnvelopeType::Bytes, EnvelopeType::Text, description(),
                       [&](std::string_view pdf) -> std::expected<std::vector<std::string>, OVRAError> {
                         // Each string returned becomes one output item: three of them get part
                         // ids 0, 1 and 2.
                         auto pages = parse_pdf_impl(byte_span(pdf), config_);
                         pg::check_for_interrupts();  // a page loop cut short by a cancel ends here
                         if (!pages) return std::unexpected(OVRAError(std::move(pages).error()));
                         return std::move(*pages);
                       });
}

std::expected<Envelope, OVRAError> PerformOcrTask::run(const Envelope& input,
                                                       PipelineStepTaskErrorLogger& logger) const {
  return run_item_loop(input, logger, EnvelopeType::Bytes, EnvelopeType::Text, description(),
                       [&](std::string_view image) {
                         // This engine takes an owned byte vector, so the image is copied here,
                         // whereas the two PDF tasks only lend a view of the payload.
                         auto texts = perform_ocr_impl(std::vector<std::uint8_t>(image.begin(), image.end()),
                                                       config_.model);
                         pg::check_for_interrupts();
                         return texts;
                       });
}

std::expected<Envelope, OVRAError> Pdf2ImageTask::run(const Envelope& input,
                                                      PipelineStepTaskErrorLogger& logger) const {
  return run_item_loop(input, logger, EnvelopeType::Bytes, EnvelopeType::Bytes, description(),
                       [&](std::string_view pdf) {
                         auto images = render_pdf_to_images(byte_span(pdf), config_, canceled);
                         pg::check_for_interrupts();  // a rendering killed by a cancel ends here
                         return images;
                       });
}

std::expected<Envelope, OVRAError> KnowledgeBaseTask::run(const Envelope& input,
                                                          PipelineStepTaskErrorLogger& logger) const {
  // Both embedding cases fill a Vector envelope and differ in the input kind they accept and in
  // the processor. The dimension goes to the processor, whose check turns a vector of another
  // length into that item's error.
  switch (config_.data_format) {
    case PipelineDataFormat::Text:
      return run_with_retry(input, logger, TextEmbeddingStep(config_.model, dimension_), EnvelopeType::Text,
                            EnvelopeType::Vector, description());
    case PipelineDataFormat::Image:
      return run_with_retry(input, logger, ImageEmbeddingStep(config_.model, dimension_), EnvelopeType::Bytes,
                            EnvelopeType::Vector, description());
    case PipelineDataFormat::Pdf:
      break;
  }
  // Step creation refuses this format; a stored step that has it is an internal fault.
  throw std::logic_error("not yet implemented: directly embedding pdfs is not supported");
}

std::expected<Envelope, OVRAError> SummarizeTextTask::run(const Envelope& input,
                                                          PipelineStepTaskErrorLogger& logger) const {
  // SummarizeStep keeps a reference to the configuration, not a copy; the temporary lives only for
  // this call, within the lifetime of the task's own reference.
  return run_with_retry(input, logger, SummarizeStep(config_), EnvelopeType::Text, EnvelopeType::Text, description());
}

// The task built here refers to the alternative held inside `config`. The caller must keep
// `config` alive, and must not assign another alternative to it, for as long as the task is used.
std::unique_ptr<PipelineStepTask> make_step_task(const PipelineStepOperationConfig& config,
                                                 std::optional<std::size_t> vector_dimension) {
  return std::visit(
      [&](const auto& c) -> std::unique_ptr<PipelineStepTask> {
        using C = std::decay_t<decltype(c)>;
        // Only the knowledge base task receives the column dimension. A configuration type not
        // listed falls through to a null pointer, which the caller must be ready for.
        if constexpr (std::is_same_v<C, ChunkTextConfig>) return std::make_unique<ChunkTextTask>(c);
        else if constexpr (std::is_same_v<C, HtmlParseConfig>) return std::make_unique<HtmlParseTask>(c);
        else if constexpr (std::is_same_v<C, PdfParseConfig>) return std::make_unique<PdfParseTask>(c);
        else if constexpr (std::is_same_v<C, PerformOcrConfig>) return std::make_unique<PerformOcrTask>(c);
        else if constexpr (std::is_same_v<C, Pdf2ImageConfig>) return std::make_unique<Pdf2ImageTask>(c);
        else if constexpr (std::is_same_v<C, KnowledgeBaseEmbeddingConfig>) return std::make_unique<KnowledgeBaseTask>(c, vector_dimension);
        else if constexpr (std::is_same_v<C, SummarizeTextConfig>) return std::make_unique<SummarizeTextTask>(c);
        else return nullptr;
      },
      config.variant());
}

std::expected<std::vector<FloatVector>, OVRAError> compute_embeddings_text_values(
    std::string_view model, std::span<const std::string_view> texts) {
  if (texts.empty()) return std::vector<FloatVector>{};
  auto cache = model_cache::ModelCacheManager::singleton();
  if (!cache) return std::unexpected(std::move(cache).error());
  return (*cache)->encode_text_batch(model, texts);
}

std::expected<std::vector<FloatVector>, OVRAError> compute_embeddings_image_values(std::string_view model,
                                                                                   std::vector<Bytes> images) {
  if (images.empty()) return std::vector<FloatVector>{};
  model::ImageInputs readers;
  readers.reserve(images.size());
  // Each image is copied into its reader and its source released in the same turn, so at most one
  // image is held twice here instead of the whole batch.
  for (auto& image : images) {
    readers.push_back(std::make_unique<model::MemoryReader>(
        std::vector<std::uint8_t>(image.begin(), image.end()), model::MemoryReader::default_capacity));
    // Swapping with an empty temporary gives the buffer back at once; clear() would be free to
    // keep the capacity.
    Bytes().swap(image);
  }
  auto cache = model_cache::ModelCacheManager::singleton();
  if (!cache) return std::unexpected(std::move(cache).error());
  return (*cache)->encode_image_batch(model, std::move(readers));
}

// Empty texts are left out and the answers put back by position: for "a", "", "b" two texts are
// sent, their vectors land at 0 and 2, and position 1 stays without one.
std::expected<std::vector<TextEmbeddingStep::Output>, OVRAError> TextEmbeddingStep::process_batch(
    std::span<const std::string_view> texts) {
  return embed_non_empty(texts, [&](std::span<const std::string_view> sent) {
    return compute_embeddings_text_values(model_, sent);
  });
}

std::expected<TextEmbeddingStep::Output, OVRAError> TextEmbeddingStep::process_one(std::string_view text) {
  // The same rule as in the batch: an empty text succeeds without a vector and makes no model
  // call.
  if (text.empty()) return std::nullopt;
  std::vector<FloatVector> vectors;
  {
    // Only `vectors` leaves this block; the cache result and the encoded answer are destroyed
    // before the return value is built.
    auto cache = model_cache::ModelCacheManager::singleton();
    if (!cache) return std::unexpected(std::move(cache).error());
    auto encoded = (*cache)->encode_text_batch(model_, std::span<const std::string_view>(&text, 1));
    if (!encoded) return std::unexpected(std::move(encoded).error());
    vectors = std::move(*encoded);
  }
  // An empty answer counts as success without a vector here, while in the batch path a wrong count
  // is an error. Vectors after the first are ignored.
  if (vectors.empty()) return std::nullopt;
  return std::move(vectors.front());
}

std::expected<std::vector<ImageEmbeddingStep::Output>, OVRAError> ImageEmbeddingStep::process_batch(
    std::span<const std::string_view> images) {
  // The callee empties the images it is given, so it gets copies and the envelope's payloads stay
  // intact for a later per-item pass. Unlike texts, empty images are not filtered out.
  std::vector<Bytes> copies(images.begin(), images.end());
  auto vectors = compute_embeddings_image_values(model_, std::move(copies));
  if (!vectors) return std::unexpected(std::move(vectors).error());
  return as_optional(std::move(*vectors));
}

std::expected<ImageEmbeddingStep::Output, OVRAError> ImageEmbeddingStep::process_one(std::string_view image) {
  std::vector<Bytes> one{Bytes(image)};
  auto vectors = compute_embeddings_image_values(model_, std::move(one));
  if (!vectors) return std::unexpected(std::move(vectors).error());
  if (vectors->empty()) return std::nullopt;
  return std::move(vectors->front());
}

std::expected<std::vector<std::string>, OVRAError> SummarizeStep::process_batch(
    std::span<const std::string_view> texts) {
  if (texts.empty()) return std::vector<std::string>{};
  if (config_.chunk_config) {
    std::vector<std::string> summaries;
    summaries.reserve(texts.size());
    // With chunking, texts are summarized one after another and the first failure discards the
    // summaries made so far. If the third of five fails with a record-level error, the runner
    // starts again with process_one on all five.
    for (std::string_view text : texts) {
      auto summary = SummarizeText::process_with_chunk_config(text, *config_.chunk_config, config_);
      if (!summary) return std::unexpected(std::move(summary).error());
      summaries.push_back(std::move(*summary));
    }
    return summaries;
  }
  // Without chunking, the model is validated once, before any prompt is built, and all prompts go
  // out in one call.
  return summarize_batch(
      texts, config_,
      [&]() -> std::expected<void, OVRAError> {
        if (auto m = SummarizeTextConfig::validate_model(config_.model); !m) return std::unexpected(std::move(m).error());
        return {};
      },
      [&](std::vector<std::string> prompts) {
        // A null pointer tells the decoder that no inference settings were configured.
        return model_accessors::decode_text_batch(config_.model, std::move(prompts),
                                                  config_.inference_config ? &*config_.inference_config : nullptr);
      });
}

// Reached only after the batch failed at record level, and called a second time for the same text
// after a rate limit.
std::expected<std::string, OVRAError> SummarizeStep::process_one(std::string_view text) {
  return SummarizeText::process(text, config_);
}

}  // namespace ovra
