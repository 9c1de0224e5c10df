// The summarizer: prompts, chunked summaries and the reduction loop over the generation entries.
#include "summarize/summarize.hpp"

#include "chunk/chunker.hpp"
#include "model/assembler/model_assembler.hpp"
#include "runtime/host/hooks.hpp"
#include "model_accessors/accessors.hpp"
#include "model_registry/reader.hpp"

#include <algorithm>
#include <format>

namespace ovra {
namespace {

constexpr std::string_view default_prompt = "summarize";
// Applies only under the Reduce strategy: with a desired_length of 1000, each pass asks the model
// for at most 1000 / 3 = 333 units per chunk.
constexpr std::uint64_t default_reduction_factor = 3;
constexpr int max_iterations = 100;

// The reservation counts one separator per part, one more than is written, so appending never
// reallocates. No parts give an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  std::size_t size = 0;
  for (const auto& p : parts) size += p.size() + separator.size();
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Cutting a text of many megabytes takes seconds: a cancel ends it, and nothing is sent. The caller
// raises the cancel.
bool canceled() { return runtime::host::cancel::is_canceled(); }

// The flag is tested again once the cut returns, so whatever chunks came back are dropped instead
// of being sent to the model.
std::expected<std::vector<std::string>, OVRAError> chunks_of(const ChunkTextPrefixImpl& chunker, std::string_view text) {
  auto chunks = chunker.chunk(text, canceled);
  if (canceled()) return std::unexpected(error::Generic{"canceled"});
  return chunks;
}

// The pointer refers into `c`, so the config must outlive the call it is passed to; null means no
// settings were given.
const model::InferenceConfig* settings_of(const SummarizeTextConfig& c) {
  return c.inference_config ? &*c.inference_config : nullptr;
}

// Shrinks the text in passes: cut it, summarize each chunk, join the summaries with spaces, and
// measure again until text and prompt prefix fit in desired_length. One last call then applies the
// configured prompt, which the passes themselves do not use.
std::expected<std::string, OVRAError> reduce(std::string_view text, const ChunkTextConfig& chunk_config,
                                             const SummarizeTextConfig& config, const ChunkTextPrefixImpl& prompt_chunker) {
  const std::uint64_t factor = config.reduction_factor.value_or(default_reduction_factor);
  // Must come before the division below.
  if (factor == 0) return std::unexpected(error::InvalidParameters{"'reduction_factor' must be greater than 0"});
  // Keeps the quotient at 1 or more: a desired_length of 10 with a factor of 9 gives a target of
  // 1, while a factor of 10 is refused.
  if (factor >= chunk_config.desired_length)
    return std::unexpected(error::InvalidParameters{"'reduction_factor' must be less than 'desired_length'"});
  const std::uint64_t target = std::max<std::uint64_t>(chunk_config.desired_length / factor, 1);
  const std::string iteration_prefix = std::format("summarize no more than {} {}: ", target,
                                                   to_string(chunk_config.strategy.value_or(SplitStrategy::ByChars)));
  auto iteration_chunker = ChunkTextPrefixImpl::create(chunk_config, iteration_prefix);
  if (!iteration_chunker) return std::unexpected(std::move(iteration_chunker.error()));

  // Sizes are measured by the chunking strategy, so that they compare with desired_length.
  const extract::DynamicSizer sizer = sizer_for(chunk_config.strategy);
  // The caller's text is read in place until an iteration replaces it.
  std::string_view current = text;
  std::string reduced;
  std::uint64_t current_size = sizer.size(current);
  for (int iterations = 0;; ++iterations) {
    // With a desired_length of 100 and a prefix of size 11, a text of 89 leaves the loop and one
    // of 90 takes another pass. A text that fits at the start skips the passes altogether.
    if (current_size + prompt_chunker.prefix_size() <= chunk_config.desired_length) break;
    // Tested after the size, so a text that fits after the hundredth pass still succeeds.
    if (iterations == max_iterations)
      return std::unexpected(error::Generic{std::format(
          "Text summarization exceeded maximum iteration limit of {}. The text could not be reduced to the desired "
          "length. Consider adjusting the chunking parameters or reduction factor.",
          max_iterations)});
    auto chunks = chunks_of(*iteration_chunker, current);
    if (!chunks) return std::unexpected(std::move(chunks.error()));
    // Only white space is left: nothing to summarize, and no further call.
    if (chunks->empty()) return std::string();
    auto summaries = model_accessors::decode_text_batch(config.model, std::move(*chunks), settings_of(config));
    if (!summaries) return std::unexpected(std::move(summaries.error()));
    std::string next = join(*summaries, " ");
    const std::uint64_t next_size = sizer.size(next);
    // Every pass must strictly shrink the text; an equal size is refused too, as repeating the
    // pass would spend model calls without progress.
    if (next_size >= current_size)
      return std::unexpected(error::Generic{
          "Text summarization failed to reduce size. The summarized output is larger than or equal to the input. "
          "Consider adjusting the chunking parameters."});
    // From the second pass on, `current` views the old contents of `reduced`, so it must be
    // pointed at the new string before it is read again.
    reduced = std::move(next);
    current = reduced;
    current_size = next_size;
  }
  std::string prompt = prompt_chunker.prefix();
  prompt += current;
  return model_accessors::decode_text(config.model, prompt, settings_of(config));
}

}  // namespace

std::expected<model::Model, OVRAError> SummarizeTextConfig::validate_model(std::string_view name) {
  auto registered = model_registry::get_model(name);
  if (!registered) return std::unexpected(std::move(registered.error()));
  // Copied before the next line moves the model into the assembler.
  model::Model found = registered->model;
  auto adapter = model::ModelAssembler::get_language_adapter(std::move(registered->model));
  if (!adapter) return std::unexpected(OVRAError(std::move(adapter.error())));
  return found;
}

// Empty text returns before the model is looked up, so even an unknown model name gives no error
// then.
std::expected<std::string, OVRAError> SummarizeText::process(std::string_view text, const SummarizeTextConfig& config) {
  if (text.empty()) return std::string();
  if (auto model = SummarizeTextConfig::validate_model(config.model); !model)
    return std::unexpected(std::move(model.error()));
  if (config.chunk_config) return process_with_chunk_config(text, *config.chunk_config, config);
  // Without chunk_config the whole text goes out in one call whatever its size, and strategy and
  // reduction_factor have no effect.
  const std::string prompt = std::format("{}: {}", config.prompt.value_or(std::string(default_prompt)), text);
  return model_accessors::decode_text(config.model, prompt, settings_of(config));
}

std::expected<std::string, OVRAError> SummarizeText::process_with_chunk_config(std::string_view text,
                                                                               const ChunkTextConfig& chunk_config,
                                                                               const SummarizeTextConfig& config) {
  if (text.empty()) return std::string();
  const std::string prompt_prefix = std::format("{}: ", config.prompt.value_or(std::string(default_prompt)));
  auto prompt_chunker = ChunkTextPrefixImpl::create(chunk_config, prompt_prefix);
  if (!prompt_chunker) return std::unexpected(std::move(prompt_chunker.error()));

  if (config.strategy.value_or(SummarizeTextStrategy::Append) == SummarizeTextStrategy::Reduce)
    return reduce(text, chunk_config, config, *prompt_chunker);

  auto chunks = chunks_of(*prompt_chunker, text);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  // A text of white space alone yields no chunk: the empty summary, without a call.
  if (chunks->empty()) return std::string();
  auto summaries = model_accessors::decode_text_batch(config.model, std::move(*chunks), settings_of(config));
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  // The joined summaries are not summarized again, so the result may exceed desired_length.
  return join(*summaries, "\n");
}

}  // namespace ovra
