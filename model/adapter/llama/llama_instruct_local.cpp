/*
 * Generates text with a Llama model run in this process, one prompt after another. Loading merges
 * the configured settings with built-in defaults and attaches the tokenizer to an adapter that has
 * already been built. For each prompt the chat text is tokenized, then a loop runs the decoder,
 * penalises recent tokens, samples one id and appends it, until the stop token or the token limit.
 * Cache and sampler belong to a single prompt, so prompts share no generation state.
 */
#include "model/adapter/llama/llama_instruct_local.hpp"

#include "common/text/unicode.hpp"
#include "model/local/load.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace ovra::model {

namespace {

using tokenizer::Tokenizer;

constexpr std::string_view PROVIDER = "llama_instruct_local";

// The lowest layer of settings, under the model's options and the call's own. It sets no token
// limit; that falls back to sample_len. The fixed seed makes equal calls draw the same random
// numbers.
InferenceConfig builtin_defaults() {
  InferenceConfig d;
  d.temperature = 0.2;
  d.top_p = 0.9;
  d.seed = 1599222198345926291ULL;
  d.repeat_penalty = 1.2f;
  d.repeat_last_n = 32;
  return d;
}

// Draws the next id: greedy for a temperature near zero, otherwise from softmax(logits / T),
// restricted to the nucleus when 0 < top_p < 1.
class Sampler {
 public:
  Sampler(std::uint64_t seed, double temperature, double top_p)
      : rng_(seed), temperature_(temperature), top_p_(top_p) {}

  // Needs at least one logit. Probabilities are computed for the full vocabulary, then cut to the
  // nucleus, and the draw is scaled to the mass that is left.
  std::uint32_t next(const std::vector<float>& logits) {
    // Also keeps the division by the temperature below away from zero.
    if (temperature_ < 1e-7) return argmax(logits);
    // Subtracting the peak makes the largest exponent 0, so nothing overflows: at temperature 0.2
    // a logit of 200 would otherwise need exp(1000). The common factor cancels when dividing by
    // the sum.
    const double peak = *std::max_element(logits.begin(), logits.end());
    std::vector<double> p(logits.size());
    double sum = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) sum += p[i] = std::exp((logits[i] - peak) / temperature_);
    for (double& x : p) x /= sum;
    std::vector<std::uint32_t> order(p.size());
    std::iota(order.begin(), order.end(), 0u);
    std::size_t keep = order.size();
    if (top_p_ > 0 && top_p_ < 1) {
      // Stable, so ids of equal probability stay in ascending order and a seed gives the same
      // choice again.
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b]; });
      double mass = 0;
      // The token that crosses the limit is kept, so at least one remains. For 0.6, 0.25, 0.1,
      // 0.05 and top_p 0.8 the mass goes 0.6, 0.85, and two tokens stay.
      for (keep = 0; keep < order.size();) {
        mass += p[order[keep++]];
        if (mass >= top_p_) break;
      }
    }
    double total = 0;
    for (std::size_t i = 0; i < keep; ++i) total += p[order[i]];
    // Drawn up to the kept mass, not to 1. In that example a draw of 0.7 leaves 0.1 after the
    // first token and falls below zero at the second, which is chosen.
    double draw = std::uniform_real_distribution<double>(0.0, total)(rng_);
    for (std::size_t i = 0; i < keep; ++i) {
      draw -= p[order[i]];
      if (draw < 0) return order[i];
    }
    // Reached only if rounding leaves the draw at or above zero after the last kept token.
    return order[keep - 1];
  }

 private:
  static std::uint32_t argmax(const std::vector<float>& logits) {
    // Of equal logits the first wins, that is the lowest id.
    return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  std::mt19937_64 rng_;
  double temperature_;
  double top_p_;
};

// Every distinct id among the last `window` tokens loses weight: a non-negative logit is divided
// by the penalty, a negative one multiplied, so repeated tokens always become less likely.
void penalise(std::vector<float>& logits, std::span<const std::uint32_t> sequence, float penalty, std::uint64_t window) {
  // The min stops the subtraction from wrapping when the sequence is shorter than the window. For
  // 50 tokens and a window of 32 it starts at 18; a window of 0 penalises nothing.
  const std::size_t from = sequence.size() - std::min<std::uint64_t>(window, sequence.size());
  std::vector<std::uint32_t> seen(sequence.begin() + static_cast<std::ptrdiff_t>(from), sequence.end());
  std::sort(seen.begin(), seen.end());
  // Without this a token seen three times would be penalised three times. With penalty 1.2, a
  // logit of 2.4 becomes 2.0 and one of -1.0 becomes -1.2, however often the id occurred.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (auto id : seen) {
    if (id >= logits.size()) continue;
    float& l = logits[id];
    l = l >= 0 ? l / penalty : l * penalty;
  }
}

}  // namespace

ModelResult<std::unique_ptr<LlamaInstructLocalAdapter>> LlamaInstructLocalAdapter::create(Model model) {
  auto config = LlamaConfig::from_configuration(model.options);
  if (!config) return std::unexpected(ModelError(std::move(config).error()));
  if (auto runtime = tensor::ensure_ggml_runtime(); !runtime) return std::unexpected(runtime.error());
  const bool flash = config->use_flash_attention;
  InferenceConfig defaults = InferenceConfig(config->inference).with_defaults(builtin_defaults());
  const std::uint64_t sample_len = config->sample_len;
  const bool use_kv_cache = config->use_kv_cache;
  local::LoadSteps<LlamaInstructLocalAdapter, Tokenizer> steps;
  steps.tag = std::string(PROVIDER);
  steps.files = {"tokenizer.json", "config.json"};
  steps.weights_file = config->model_path;
  steps.check_config = [flash](const json::Value& c) -> ModelResult<void> {
    auto shape = tensor::LlamaShape::from_config(c, flash);
    if (!shape) return std::unexpected(std::move(shape.error()));
    return {};
  };
  steps.tokenizer_after_network = true;
  // The build step makes the adapter without a tokenizer, and this hands it over later. Generation
  // dereferences the tokenizer unchecked, so it must be attached before the first prompt.
  steps.attach_tokenizer = [](LlamaInstructLocalAdapter& a, Tokenizer tok) { a.attach_tokenizer(std::move(tok)); };
  // Captures this function's locals by reference, so the step must not run after create has
  // returned.
  steps.build = [&](local::LoadedParts<Tokenizer>& parts) -> ModelResult<std::unique_ptr<LlamaInstructLocalAdapter>> {
    auto shape = tensor::LlamaShape::from_config(*parts.config, flash);
    if (!shape) return std::unexpected(std::move(shape.error()));
    auto decoder = tensor::LlamaDecoder::create(std::move(*shape), std::move(parts.weights));
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return std::make_unique<LlamaInstructLocalAdapter>(std::move(*decoder), defaults, sample_len, use_kv_cache);
  };
  return local::load_with_retry(local::LoadRequest{config->model, config->revision, config->cache_dir}, steps);
}

// For system "S" and prompt "Hi" this gives "<|system|>\nS\n<|user|>\nHi\n<|assistant|>\n". Ending
// on the assistant marker leaves the model to continue with the answer.
std::string LlamaInstructLocalAdapter::prompt_text(std::string_view prompt,
                                                   const std::optional<std::string>& system_prompt) {
  std::string text;
  if (system_prompt) text += "<|system|>\n" + *system_prompt + "\n";
  text += "<|user|>\n";
  text += prompt;
  text += "\n<|assistant|>\n";
  return text;
}

ModelResult<std::vector<std::string>> LlamaInstructLocalAdapter::perform_batch(std::span<const std::string_view> prompts,
                                                                               const InferenceConfig* config) const {
  if (auto ok = reject_tools(PROVIDER, config); !ok) return std::unexpected(std::move(ok.error()));
  // The defaults are merged into each call's settings, so tools set there must be refused as well.
  if (auto ok = reject_tools(PROVIDER, &defaults_); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::string> answers;
  answers.reserve(prompts.size());
  for (auto prompt : prompts) {
    auto g = generate(prompt, config);
    if (!g) return std::unexpected(std::move(g.error()));
    answers.push_back(std::move(g->answer));
  }
  return answers;
}

ModelResult<LlamaInstructLocalAdapter::Generation> LlamaInstructLocalAdapter::generate(
    std::string_view prompt, const InferenceConfig* config) const {
  InferenceConfig settings = (config ? InferenceConfig(*config) : InferenceConfig()).with_defaults(defaults_);
  const std::uint64_t max_tokens = settings.max_tokens.value_or(sample_len_);
  const std::string text = prompt_text(prompt, settings.system_prompt);
  auto encoding = tokenizer_->encode(text, true);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  Generation out;
  out.prompt_ids = encoding->ids;
  std::vector<std::uint32_t> sequence = out.prompt_ids;
  const std::optional<std::uint32_t> stop = tokenizer_->token_to_id("</s>");
  Sampler sampler(settings.seed.value_or(0), settings.temperature.value_or(0), settings.top_p.value_or(1));
  const float penalty = settings.repeat_penalty.value_or(1.0f);
  const std::uint64_t window = settings.repeat_last_n.value_or(0);
  tensor::LlamaKvCache cache;
  std::size_t fed = 0;  // tokens of `sequence` the cache holds
  auto as_ids = [](auto first, auto last) {
    std::vector<std::int32_t> ids;
    for (auto it = first; it != last; ++it) ids.push_back(static_cast<std::int32_t>(std::min<std::uint32_t>(*it, 0x7fffffff)));
    return ids;
  };
  for (std::uint64_t i = 0; i < max_tokens; ++i) {
    // Without the cache every step runs the whole sequence from position 0.
    if (!use_kv_cache_) {
      cache = {};
      fed = 0;
    }
    // Feeds only what the cache lacks. After a prompt of 5 ids the first step feeds 5 and the
    // second feeds 1; without the cache the second feeds all 6.
    auto logits = decoder_.step(as_ids(sequence.begin() + static_cast<std::ptrdiff_t>(fed), sequence.end()), cache);
    if (!logits) return std::unexpected(std::move(logits.error()));
    // Must be set before the new id is appended: that id has not been through the decoder yet, and
    // counting it would leave the next step nothing to feed.
    fed = sequence.size();
    if (penalty != 1.0f) penalise(*logits, sequence, penalty, window);
    const std::uint32_t next = sampler.next(*logits);
    sequence.push_back(next);
    out.generated.push_back(next);
    // The stop id has already been appended, so it is part of both the generated ids and the
    // sequence decoded below.
    if (stop && next == *stop) break;
  }
  // Prompt and answer are decoded together, and the prompt is then cut off by its text. The cut
  // happens only when the decoded text begins with exactly that prompt.
  auto decoded = tokenizer_->decode(sequence, true);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  std::string_view answer = *decoded;
  if (answer.starts_with(text)) answer.remove_prefix(text.size());
  out.answer = std::string(text::trim_unicode(answer));
  return out;
}

}  // namespace ovra::model
